/*
 * Runs device transactions over an IVeltrPort. The detail helpers compare answers and turn port
 * failures into notes for the attempts. ExchangeAttempts sends the whole request and reads one
 * answer on each try. EchoAttempts sends the command byte, then each data byte checked against its
 * echo. Both run their tries through RunAttempts with kAttempts tries and report the last failed
 * try's ResultCode. Every try reads into the same answer_ buffer, which is sized when the command
 * is built.
 */
#include "protocol/command.h"

#include <cstring>
#include <string>
#include <thread>

#include "base/attempts.h"
#include "base/port.h"
#include "protocol/command_steps.h"

namespace veltr {

namespace detail {

void PauseForDevice(IVeltrPort& port) {
  port.WaitForDevice(kDeviceSettleTime);
}

// The size is compared first, so At(i) never goes past the buffer. For example, a one-byte answer
// {0x06} checked against {0x06, 0x00} is false on its size alone.
bool Holds(const CVeltrBuffer& buffer, std::initializer_list<uint8_t> bytes) {
  if (buffer.GetSize() != bytes.size()) {
    return false;
  }
  uint32_t i = 0;
  for (uint8_t b : bytes) {
    if (*buffer.At(i++) != b) {
      return false;
    }
  }
  return true;
}

bool HasSize(const CVeltrBuffer& buffer, uint32_t size) {
  // An empty buffer needs no data pointer; any other size must also have storage behind it.
  return buffer.GetSize() == size && (size == 0 || buffer.Data() != nullptr);
}

std::string WriteFailure(const IVeltrPort& port) {
  const std::string reason = port.LastError().Text();
  // A port that gives no reason still leaves a note that says which step failed.
  return reason.empty() ? "write failed" : "write failed: " + reason;
}

std::string ReadFailure(const IVeltrPort& port) {
  const std::string reason = port.LastError().Text();
  return reason.empty() ? "no answer in time" : reason;
}

}  // namespace detail

// The default one-byte answer suits the echo exchange, whose Read expects one byte back for each
// byte sent.
CVeltrCommand::CVeltrCommand() {
  answer_.Resize(1);
}

bool CVeltrCommand::SetRequest(const uint8_t* bytes, uint32_t count) {
  // If the resize fails, nothing is copied and the caller gets false. At count 0 the memcpy is
  // skipped, so bytes is not touched.
  if (!Resize(count)) {
    return false;
  }
  if (count != 0) {
    std::memcpy(At(0), bytes, count);
  }
  return true;
}

ResultCode CVeltrCommand::ExchangeAttempts(
    IVeltrPort& port, ResultCode wrongAnswer,
    const std::function<bool(const CVeltrBuffer&)>& answerOk) {
  // Each failed try overwrites result. When all tries fail, it holds the reason of the last one.
  ResultCode result = wrongAnswer;
  const bool done = RunAttempts(port, kAttempts, [&](std::string& why) {
    if (!port.Write(*this)) {
      result = CommunicationFailed;
      why = detail::WriteFailure(port);
    } else if (!port.Read(answer_)) {
      result = NoResponse;
      why = detail::ReadFailure(port);
    } else if (!answerOk(answer_)) {
      result = wrongAnswer;
      why = "wrong answer";
    } else {
      return AttemptVerdict::Done;
    }
    return AttemptVerdict::Failed;
  });
  return done ? Ok : result;
}

ResultCode CVeltrCommand::EchoAttempts(IVeltrPort& port, uint8_t commandByte, const uint8_t* data,
                                       uint32_t count) {
  ResultCode result = Crc;
  const bool done = RunAttempts(port, kAttempts, [&](std::string& why) {
    result = EchoAttempt(port, commandByte, data, count, why);
    if (result == Ok) {
      return AttemptVerdict::Done;
    }
    // InternalError means the try could not even be built, so RunAttempts is told to stop rather
    // than repeat it.
    return result == InternalError ? AttemptVerdict::Abandon : AttemptVerdict::Failed;
  });
  return done ? Ok : result;
}

ResultCode CVeltrCommand::EchoAttempt(IVeltrPort& port, uint8_t commandByte, const uint8_t* data,
                                      uint32_t count, std::string& why) {
  CVeltrBuffer scratch;
  // scratch is reused as a one-byte packet for every write. answer_ must be one byte because only
  // At(0) is compared after each Read.
  if (!scratch.Resize(1) || !detail::HasSize(answer_, 1)) {
    why = "out of memory";
    return InternalError;
  }
  // The command byte itself is not echoed.
  *scratch.At(0) = commandByte;
  // No answer is read after the command byte; the first echo is read after the first data byte.
  if (!port.Write(scratch)) {
    why = detail::WriteFailure(port);
    return CommunicationFailed;
  }
  for (uint32_t i = 0; i < count; ++i) {
    *scratch.At(0) = data[i];
    if (!port.Write(scratch)) {
      why = detail::WriteFailure(port);
      return CommunicationFailed;
    }
    if (!port.Read(answer_)) {
      why = detail::ReadFailure(port);
      return NoResponse;
    }
    if (*answer_.At(0) != data[i]) {
      // The message counts from 1. With 20 data bytes and a mismatch at index 2, it reads "byte 3
      // of 20 not echoed". The next try starts again from the command byte.
      why = "byte " + std::to_string(i + 1) + " of " + std::to_string(count) + " not echoed";
      // The pause comes before returning, so the device is listening again by the time RunAttempts
      // starts the next try.
      detail::PauseForDevice(port);
      return Crc;
    }
  }
  return Ok;
}

}  // namespace veltr
