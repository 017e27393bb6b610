/*
 * Parses the simulated device's program-mode command stream, one byte at a time, and sends the
 * device's answers. Feed routes each byte by the current frame state. With nothing under way,
 * Begin picks a request from the byte. EEPROM writes, erases and word data are taken and echoed
 * byte by byte. Every other frame gathers in bytes_ until expected_ bytes have come, and then
 * Complete acts on it. The owner polls NextDeadline and RunTimers with the line's last activity: a
 * quiet line drops a half-received frame, or ends an erase and keeps its count in erasePaused_ so
 * that a later FF carries it on.
 */
#include "devsim/command_parser.h"

#include "devsim/device.h"
#include "devsim/request_log.h"

namespace devsim {
namespace {

// The erase has no length on the wire; the device stops counting when the line goes quiet.
constexpr milliseconds kEraseIdle{100};

}  // namespace

CommandParser::CommandParser(Device& device, Line& line, DeviceMemory& memory,
                             FaultInjector& faults, const SimulatorOptions& options,
                             std::uint32_t processorLimit)
    : device_(device),
      line_(line),
      memory_(memory),
      faults_(faults),
      options_(options),
      processorLimit_(processorLimit) {}

// Clears only the frame state; eraseCount_ and erasePaused_ are left alone, so FinishErase zeroes
// the count itself and a paused erase survives a reset.
void CommandParser::Reset() {
  frame_ = Frame::kNone;
  bytes_.clear();
  expected_ = 0;
}

// Only the fixed-length frames gathered in bytes_ count. In the byte-by-byte states
// Device::ReportArrived feeds just the report's first byte and treats the rest as padding.
bool CommandParser::Collecting() const {
  return frame_ == Frame::kPage || frame_ == Frame::kFramed || frame_ == Frame::kExit ||
         frame_ == Frame::kAccess;
}

// An erase has no length, so it ends after kEraseIdle of quiet. Any other frame under way is
// dropped after kFrameIdle. An idle parser sets no deadline.
std::optional<Clock::time_point> CommandParser::NextDeadline(Clock::time_point lastActivity) const {
  if (frame_ == Frame::kEepromErase) {
    return lastActivity + kEraseIdle;
  }
  if (frame_ != Frame::kNone) {
    return lastActivity + kFrameIdle;
  }
  return std::nullopt;
}

// The erase test comes first, because an erase also has frame_ != kNone and would otherwise be
// dropped as a cut-short frame.
void CommandParser::RunTimers(Clock::time_point now, Clock::time_point lastActivity) {
  if (frame_ == Frame::kEepromErase && now >= lastActivity + kEraseIdle) {
    // The host may only be slow: a further FF carries on where the erase stopped.
    const std::uint32_t erased = eraseCount_;
    FinishErase();
    // Only a partial erase is kept: after 40 FF bytes, erasePaused_ is 40, and the next FF in
    // Begin erases index 40 onward.
    if (erased < kSettingsAreaSize) {
      erasePaused_ = erased;
    }
  } else if (frame_ != Frame::kNone && now >= lastActivity + kFrameIdle) {
    Log(std::string("frame cut short, dropped after ") + std::to_string(bytes_.size()) + " bytes");
    Reset();
  }
}

// The first byte counts toward length. A framed command with length byte 4 gathers 5 bytes, and
// bytes[4] is the sum that Device::FramedCommand checks.
void CommandParser::Collect(Frame kind, std::uint8_t first, std::size_t length) {
  frame_ = kind;
  bytes_.assign(1, first);
  expected_ = length;
}

void CommandParser::Feed(std::uint8_t byte) {
  switch (frame_) {
    case Frame::kNone:
      Begin(byte);
      return;
    case Frame::kEepromWrite:
      EepromWriteByte(byte);
      return;
    case Frame::kWordData:
      WordDataByte(byte);
      return;
    case Frame::kEepromErase:
      // The host erases with FF only; anything else is the next command.
      if (byte != 0xFF) {
        // The erase ends first, then the byte starts the next command, so it is not lost.
        FinishErase();
        Begin(byte);
      } else {
        EepromEraseByte(byte);
      }
      return;
    default:
      bytes_.push_back(byte);
      if (bytes_.size() == expected_) {
        // frame_ is cleared before Complete so that Complete can set a follow-on state
        // (kWordAddress moves to kWordData). The later clear then empties bytes_ so that word data
        // counts from zero.
        const Frame done = frame_;
        frame_ = Frame::kNone;
        Complete(done);
        bytes_.clear();
      }
      return;
  }
}

// True when the byte carried on an erase the line's quiet had ended.
bool CommandParser::ResumeErase(std::uint8_t byte) {
  if (!erasePaused_) {
    return false;
  }
  // The paused count is used up by any byte; a byte other than FF forgets the erase and goes on as
  // a new command.
  const std::uint32_t erased = *erasePaused_;
  erasePaused_.reset();
  if (byte != 0xFF) {
    return false;
  }
  frame_ = Frame::kEepromErase;
  eraseCount_ = erased;
  EepromEraseByte(byte);
  return true;
}

void CommandParser::Begin(std::uint8_t byte) {
  // Over USB the device filters first, so a byte it does not take there never reaches the resume
  // or the loader commands.
  if (options_.usb.enabled && !device_.TakesOnUsb(byte)) {
    device_.Stray(byte);
    return;
  }
  if (ResumeErase(byte)) {
    return;
  }
  // The older loaders' codes are tried before the switch, so they take precedence over any code
  // listed there.
  if (options_.processorWrites != ProcessorWrites::kPages && BeginLoaderCommand(byte)) {
    return;
  }
  switch (byte) {
    case kFramedShortLength:
      // The short framed form is a USB request only; on the serial line or the network its length
      // byte is stray.
      if (options_.usb.enabled) {
        Collect(Frame::kFramed, byte, static_cast<std::size_t>(byte) + 1);
      } else {
        device_.Stray(byte);
      }
      return;
    case kCodeLogicPage:
    case kCodeProcessorPage:
      Collect(Frame::kPage, byte, kPageFrameSize);
      return;
    case kFramedWarmBootLength:
    case kFramedJumpLength:
    case kFramedUpgradePageLength:
      Collect(Frame::kFramed, byte, static_cast<std::size_t>(byte) + 1);
      return;
    case kCodeExit:
      // The whole exit request is collected and compared in Complete; a mismatch is refused rather
      // than ignored.
      Collect(Frame::kExit, byte, kExitRequest.size());
      return;
    case kCodeEepromRead:
      device_.Requests().Took(request::kEepromRead);
      EepromRead();
      return;
    case kCodeEepromWrite:
      device_.Requests().Took(request::kEepromWrite);
      frame_ = Frame::kEepromWrite;
      // The code byte is not part of the data; EepromWriteByte counts only the data up to
      // kEepromWriteSize.
      bytes_.clear();
      return;
    case kCodeEepromErase:
      device_.Requests().Took(request::kEepromErase);
      frame_ = Frame::kEepromErase;
      eraseCount_ = 0;
      return;
    default:
      // Only the sequence's first byte opens the frame; the full sequence is compared once
      // kAccessSize bytes have come.
      if (byte == AccessSequence()[0]) {
        Collect(Frame::kAccess, byte, kAccessSize);
      } else {
        device_.Stray(byte);  // no request starts so
      }
      return;
  }
}

void CommandParser::Complete(Frame done) {
  switch (done) {
    case Frame::kPage:
      PageFrame();
      return;
    case Frame::kFramed:
      device_.FramedCommand(bytes_);
      return;
    case Frame::kExit:
      if (std::equal(bytes_.begin(), bytes_.end(), kExitRequest.begin())) {
        device_.ExitRequested();
      } else {
        device_.Requests().Refused(request::kExit, device_.CurrentMode(), "not the exit request");
      }
      return;
    case Frame::kWordAddress:
      // The data bytes follow one by one, each echoed.
      wordAddress_ = static_cast<std::size_t>(bytes_[1] << 8 | bytes_[2]) * 2;
      frame_ = Frame::kWordData;
      return;
    case Frame::kBlock:
      BlockFrame();
      return;
    case Frame::kAccess: {
      const auto sequence = AccessSequence();
      if (!std::equal(bytes_.begin(), bytes_.end(), sequence.begin())) {
        device_.Requests().Refused(request::kEntry, device_.CurrentMode(), "not the sequence");
      } else if (device_.CurrentMode() == Mode::kProgram) {
        // In program mode the access sequence is no command the device knows: the loader takes
        // it only in its window, the upgrade code only before program mode.
        device_.Requests().Refused(request::kEntry, Mode::kProgram);
      } else {
        device_.AccessSequenceReceived();
      }
      return;
    }
    default:
      return;
  }
}

void CommandParser::PageFrame() {
  const bool logic = bytes_[0] == kCodeLogicPage;
  device_.Requests().Took(logic ? request::kLogicPage : request::kProcessorPage);
  // The logic PROM is addressed in 16-bit words, high byte first; the processor flash by page,
  // low byte first.
  const std::uint32_t address = logic ? (bytes_[1] << 8 | bytes_[2]) : (bytes_[1] | bytes_[2] << 8);
  const std::uint32_t page = logic ? address / 2 : address;
  const std::string what =
      std::string(logic ? "logic page " : "processor page ") + std::to_string(page) + ": ";
  const auto fate =
      faults_.PageArrived(options_.usb.enabled, options_.network && line_.CanSendFromElsewhere());
  // Computed before the fate is acted on, so a forged acknowledgement carries the sum of the data
  // that was sent.
  const std::uint16_t sum = Sum16(bytes_.data() + kPageDataOffset, kPageSize);
  switch (fate.action) {
    case FaultInjector::PageAction::kUnplug:
      Log(what + "not answered");
      device_.Unplug();
      return;
    case FaultInjector::PageAction::kHang:
      Log(what + "no answer, device hung");
      return;
    case FaultInjector::PageAction::kDrop:
      Log(what + "dropped");
      return;
    case FaultInjector::PageAction::kForeign:
      AnswerFromElsewhere(what, sum);
      return;
    case FaultInjector::PageAction::kStore:
      break;
  }
  std::string result;
  const auto answer = TakePage(logic, address, sum, fate.corrupt, &result);
  // Stored but not answered when Pause returns false.
  if (options_.pageTimeMs > 0 && !device_.Pause(milliseconds(options_.pageTimeMs))) {
    return;
  }
  AnswerPage(what, answer, std::move(result), fate);
}

// Stores the page when the flash takes it and its sum is right; the answer the device gives.
std::array<std::uint8_t, 4> CommandParser::TakePage(bool logic, std::uint32_t address,
                                                    std::uint16_t sum, bool corrupt,
                                                    std::string* result) {
  const std::uint32_t page = logic ? address / 2 : address;
  // The host's sum is high byte first, after the data.
  const std::uint16_t sent =
      static_cast<std::uint16_t>(bytes_[kPageSumOffset] << 8 | bytes_[kPageSumOffset + 1]);
  std::uint16_t answered = sum;
  std::uint8_t lead = kPageAck;
  // A bad address is refused before the sum is checked. A bad sum still leads with kPageAck but
  // carries the device's own sum, which differs from the host's, and the last byte is FF only on
  // kPageAck.
  if ((logic && address % 2 != 0) || (!logic && page > processorLimit_)) {
    lead = kPageNak;
    *result = "refused";
  } else if (sum != sent) {
    *result = "bad sum, not stored";
  } else {
    memory_.StorePage(logic, page, bytes_.data() + kPageDataOffset);
    *result = "stored";
    // Only a page that was actually stored can be answered with a wrong sum.
    if (corrupt) {
      answered = static_cast<std::uint16_t>(sum + 1);
      *result += ", answered with a wrong sum";
    }
  }
  return {lead, static_cast<std::uint8_t>(answered >> 8),
          static_cast<std::uint8_t>(answered & 0xFF),
          lead == kPageAck ? std::uint8_t{0xFF} : std::uint8_t{0x00}};
}

void CommandParser::AnswerPage(const std::string& what, const std::array<std::uint8_t, 4>& answer,
                               std::string result, const FaultInjector::PageFate& fate) {
  std::size_t length = answer.size();
  if (fate.shortAnswer) {
    // A short answer drops the final byte.
    length = answer.size() - 1;
    result += ", answered short";
  }
  if (fate.late) {
    result += ", answered late";
  }
  Log(what + result);
  if (fate.late && !device_.Pause(milliseconds(kLateAnswerMs))) {
    return;
  }
  device_.Answer(answer.data(), length);
  if (fate.duplicate) {
    Log(what + "answer sent twice");
    // The duplicate goes straight to the line, skipping Answer's slow delay and faults_.Answered.
    line_.Send(answer.data(), length);
  }
  // The restart follows the answer, so the host has seen the page acknowledged before the device
  // drops back to its loader.
  if (faults_.PageAnswered()) {
    device_.Restart();
  }
}

// A host that takes this believes a page is in the flash that is not.
void CommandParser::AnswerFromElsewhere(const std::string& what, std::uint16_t sum) {
  const std::array<std::uint8_t, 4> forged = {kPageAck, static_cast<std::uint8_t>(sum >> 8),
                                              static_cast<std::uint8_t>(sum & 0xFF), 0xFF};
  std::string error;
  if (!line_.SendFromElsewhere(forged.data(), forged.size(), &error)) {
    Log(what + "not stored; the acknowledgement from another address failed: " + error);
  } else {
    Log(what + "not stored, acknowledged from another address");
  }
}

// The processor commands of the older loaders; false for a byte they do not know.
bool CommandParser::BeginLoaderCommand(std::uint8_t byte) {
  // Connect exists only in word mode; erase and write are taken in both loader modes. The caller
  // already excludes ProcessorWrites::kPages.
  const bool words = options_.processorWrites == ProcessorWrites::kWords;
  if (words && byte == kCodeLoaderConnect) {
    device_.Requests().Took(request::kLoaderConnect);
    Log("loader connect: ok");
    device_.Answer(std::array<std::uint8_t, 1>{kCarriageReturn});
    return true;
  }
  if (byte == kCodeLoaderErase) {
    device_.Requests().Took(request::kProcessorErase);
    memory_.EraseProcessor();
    Log("processor erase: ok");
    device_.Answer(std::array<std::uint8_t, 1>{kCarriageReturn});
    return true;
  }
  if (byte == kCodeLoaderWrite) {
    device_.Requests().Took(request::kProcessorWrite);
    Collect(words ? Frame::kWordAddress : Frame::kBlock, byte,
            words ? kWordAddressSize : kBlockFrameSize);
    return true;
  }
  return false;
}

// Each data byte of a word write is echoed as it is taken; the word is stored with its second.
void CommandParser::WordDataByte(std::uint8_t byte) {
  bytes_.push_back(byte);
  // On the second byte the word is stored and the parser goes idle, so the next byte starts a new
  // command; the echo is sent either way.
  if (bytes_.size() == 2) {
    memory_.StoreProcessorWord(wordAddress_, bytes_[0], bytes_[1]);
    Reset();
  }
  device_.Answer(&byte, 1);
}

void CommandParser::BlockFrame() {
  // The block number is bytes_[2] and the data starts at byte 3. No sum is checked: the answer is
  // 00 followed by the data's sum, high byte first.
  const std::uint32_t block = bytes_[2];
  const std::uint8_t* data = bytes_.data() + 3;
  memory_.StorePage(false, block, data);
  Log("processor block " + std::to_string(block) + ": stored");
  const std::uint16_t sum = Sum16(data, kPageSize);
  device_.Answer(std::array<std::uint8_t, 3>{0x00, static_cast<std::uint8_t>(sum >> 8),
                                             static_cast<std::uint8_t>(sum & 0xFF)});
}

void CommandParser::EepromRead() {
  const auto info = memory_.InfoArea();
  Log("eeprom read: ok");
  device_.Answer(info);
}

// The memory is updated before the echo leaves, as the device stores a byte as it takes it.
void CommandParser::Echo(std::uint8_t byte, bool fail) {
  // A failed echo is the complement: 0x5A comes back as 0xA5.
  const std::uint8_t echo = fail ? static_cast<std::uint8_t>(~byte) : byte;
  device_.Answer(&echo, 1);
}

void CommandParser::EepromWriteByte(std::uint8_t byte) {
  const bool fail = faults_.NextEchoFails();
  // A failed echo drops the whole partial write and nothing is stored, yet the complemented echo
  // is still sent.
  if (fail) {
    Log("eeprom write: echo " + std::to_string(bytes_.size() + 1) + " failed, dropped");
    Reset();
  } else {
    bytes_.push_back(byte);
    if (bytes_.size() == kEepromWriteSize) {
      memory_.StoreWritable(bytes_.data());
      Log("eeprom write: stored");
      Reset();
    }
  }
  Echo(byte, fail);
}

void CommandParser::EepromEraseByte(std::uint8_t byte) {
  const bool fail = faults_.NextEchoFails();
  // The byte whose echo fails is not erased, and the erase ends at the count reached so far.
  if (fail) {
    Log("eeprom erase: echo " + std::to_string(eraseCount_ + 1) + " failed");
  } else {
    memory_.EraseSettingsByte(eraseCount_);
    ++eraseCount_;
  }
  if (fail || eraseCount_ == kSettingsAreaSize) {
    FinishErase();
  }
  Echo(byte, fail);
}

void CommandParser::FinishErase() {
  // Logged as erased from 0 for eraseCount_ bytes, so this must run before the count is zeroed.
  memory_.Log(WriteKind::kEepromErase, 0, eraseCount_);
  Log("eeprom erase: " + std::to_string(eraseCount_) + " bytes");
  Reset();
  eraseCount_ = 0;
}

// Nothing is logged when no log callback is set.
void CommandParser::Log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  }
}

}  // namespace devsim
