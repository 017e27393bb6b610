/*
 * Tests the RS232 port against a pseudo-terminal pair. The fixture maps "COM2" to the pty slave,
 * the port opens it, and the test plays the device on the master side through PtyPair's Send and
 * Receive. The checks cover opening by alias or path, refusal while another holder has the tty,
 * and the raw 8N1 line settings read back from the slave. They also cover closed-port behaviour,
 * what Write discards, Read timing under the interval and total time-outs, and the status kinds.
 * Most tests follow the same order: Open, optionally SetTimeout, then Write/Read.
 */
#include "transport/port_rs232.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "tests/support/port_holder.h"

namespace veltr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PtyPair;

// Resizes the buffer to the vector's length, then copies byte by byte through At. An ASSERT
// failure here returns only from this helper, so the calling test keeps running with whatever size
// the buffer has.
void Fill(CVeltrBuffer& buffer, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(buffer.Resize(static_cast<uint32_t>(bytes.size())));
  for (uint32_t i = 0; i < bytes.size(); ++i) {
    *buffer.At(i) = bytes[i];
  }
}

// Copies the first count bytes so one vector comparison checks a whole answer. Callers pass a
// count no larger than the size they gave the buffer.
std::vector<uint8_t> Contents(const CVeltrBuffer& buffer, uint32_t count) {
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < count; ++i) {
    bytes.push_back(*buffer.At(i));
  }
  return bytes;
}

// Uses the steady clock, so wall-clock changes cannot skew the timing bounds; the fractional
// milliseconds compare directly with the limits in the tests.
double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads back what the port left on the slave: 8 data bits, no parity, one stop bit, no RTS/CTS,
// receiver on with modem lines ignored, no XON/XOFF and no CR/NL translation or stripping, no
// output processing, non-canonical input without echo or signals, and both speeds equal to the
// expected constant.
void ExpectRaw8N1(const termios& tio, speed_t speed) {
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u) << "parity, two stop bits or RTS/CTS";
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  // VMIN and VTIME of zero make a tty read return at once with whatever is queued, so any waiting
  // must be done by the port itself.
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
  EXPECT_EQ(cfgetospeed(&tio), speed);
  EXPECT_EQ(cfgetispeed(&tio), speed);
}

// The port under test opens "COM2", which the map points at the slave of a fresh pty pair.
class SerialPortTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, but the port keeps only a pointer to map_, so an
  // entry added here is still found at Open. port_ is declared after map_ so that the address it
  // takes is of a constructed map.
  SerialPortTest() { map_.Set("COM2", pty_.SlavePath()); }

  // The default of 19200 matches the rate an Open with untouched PortSettings reports in
  // OpensByComNameOrDevicePath.
  ConnectResult OpenCom2(int32_t baudRate = 19200) {
    PortSettings settings;
    settings.name = "COM2";
    settings.baudRate = baudRate;
    return port_.Open(settings);
  }

  PtyPair pty_;
  CVeltrPortMap map_;
  CVeltrPortRS232 port_{&map_};
};

// --- Open -------------------------------------------------------------------------------------

TEST_F(SerialPortTest, OpensByComNameOrDevicePath) {
  // The alias in either case and the raw slave path all resolve to the same device. Each pass
  // closes the port, so the next name opens a closed port.
  const std::string names[] = {"COM2", "com2", pty_.SlavePath()};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    PortSettings settings;
    settings.name = name;
    EXPECT_EQ(port_.Open(settings), ConnectResult::Connected) << port_.LastError().Text();
    EXPECT_TRUE(port_.IsOpen());
    EXPECT_EQ(port_.DevicePath(), pty_.SlavePath());
    EXPECT_EQ(port_.GetBaudRate(), 19200u);
    EXPECT_TRUE(port_.Close());
    EXPECT_FALSE(port_.IsOpen());
  }
}

// A second Open on an open port must change nothing. The path, the rate and a working write to the
// first pty all show the original connection survived.
TEST_F(SerialPortTest, SecondOpenIsRefusedAndKeepsTheFirst) {
  ASSERT_EQ(OpenCom2(19200), ConnectResult::Connected) << port_.LastError().Text();

  PtyPair other;
  PortSettings settings;
  settings.name = other.SlavePath();
  settings.baudRate = 57600;
  EXPECT_EQ(port_.Open(settings), ConnectResult::PortNotAvailable);

  EXPECT_TRUE(port_.IsOpen());
  EXPECT_EQ(port_.DevicePath(), pty_.SlavePath());
  EXPECT_EQ(port_.GetBaudRate(), 19200u);
  CVeltrBuffer out;
  Fill(out, {0x5A});
  ASSERT_TRUE(port_.Write(out));
  EXPECT_EQ(pty_.Receive(1), std::vector<uint8_t>{0x5A});
}

// The first port marks the slave exclusive. A second port sharing the same map is refused with a
// message naming the conflict, and it stays closed.
TEST_F(SerialPortTest, PortHeldByAnotherPortIsRefusedUntilReleased) {
  ASSERT_EQ(OpenCom2(), ConnectResult::Connected) << port_.LastError().Text();
  EXPECT_TRUE(pty_.SlaveExclusive());

  CVeltrPortRS232 second(&map_);
  PortSettings settings;
  settings.name = "COM2";
  EXPECT_EQ(second.Open(settings), ConnectResult::PortNotAvailable);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_NE(second.LastError().Text().find("in use by another program"), std::string::npos)
      << second.LastError().Text();

  // Closing gives the tty back, exclusive flag included, while the device side stays open.
  ASSERT_TRUE(port_.Close());
  // Close must clear the exclusive flag as well as the descriptor, otherwise the second port would
  // still be refused here.
  EXPECT_FALSE(pty_.SlaveExclusive());
  EXPECT_EQ(second.Open(settings), ConnectResult::Connected) << second.LastError().Text();
}

// What a user reads when a terminal program has the port: who holds it, by name and process.
TEST_F(SerialPortTest, PortHeldByAnotherProcessNamesThatProcess) {
  // A separate process holds the slave open. The exact text expected is the path, then the
  // holder's command name, then its pid.
  test::PortHolderProcess holder(pty_.SlavePath());
  ASSERT_TRUE(holder.Holds());

  EXPECT_EQ(OpenCom2(), ConnectResult::PortNotAvailable);
  EXPECT_FALSE(port_.IsOpen());
  EXPECT_EQ(port_.LastError().Text(), pty_.SlavePath() +
                                          " is in use by another program: " + holder.CommandName() +
                                          " (process " + std::to_string(holder.Pid()) + ")");
}

TEST_F(SerialPortTest, RejectsWhatIsNotAnOpenableSerialPort) {
  // The pid in the name keeps concurrent test runs from sharing one temporary file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("veltr-not-a-tty-" + std::to_string(getpid()));
  std::ofstream(file) << "plain file";

  struct Case {
    std::string name;
    std::string expected;  // part of LastError()
  };
  // The cases are a regular file, a character device that is not a tty, a directory, a missing
  // path, and names that are neither mapped nor a device path. Each case is matched by a substring
  // of LastError.
  const Case cases[] = {
      {file.string(), file.string() + " is not a serial device"},
      {"/dev/null", "/dev/null is not a serial device"},
      {std::filesystem::temp_directory_path().string(), "is not a serial device"},
      {"/dev/veltr-no-such-tty", "/dev/veltr-no-such-tty does not exist"},
      {"COM5", "not a serial port name"},
      {"COM0", "not a serial port name"},
      {"LPT1", "not a serial port name"},
      {"USB", "not a serial port name"},
      {"", "not a serial port name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortSettings settings;
    settings.name = c.name;
    EXPECT_EQ(port_.Open(settings), ConnectResult::PortNotAvailable);
    EXPECT_FALSE(port_.IsOpen());
    EXPECT_NE(port_.LastError().Text().find(c.expected), std::string::npos)
        << port_.LastError().Text();
  }
  // Reading the file back proves the failed Open neither truncated nor wrote to it.
  std::ifstream back(file);
  std::string text;
  std::getline(back, text);
  EXPECT_EQ(text, "plain file");
  std::filesystem::remove(file);
}

TEST_F(SerialPortTest, UnsupportedRateFailsTheOpenAndLeavesThePortClosed) {
  // The rates are a nonstandard value, zero and a negative value. Each must fail the Open, leave
  // the port closed and set some error text.
  for (const int32_t rate : {12345, 0, -19200}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(OpenCom2(rate), ConnectResult::PortNotAvailable);
    EXPECT_FALSE(port_.IsOpen());
    EXPECT_FALSE(port_.LastError().Text().empty());
  }
  // Nothing half-configured was left behind: the next Open works.
  EXPECT_EQ(OpenCom2(), ConnectResult::Connected) << port_.LastError().Text();
}

// The mode, device type, name and port id are constants, so they read the same before and after a
// successful Open.
TEST_F(SerialPortTest, ModeAndDeviceTypeAreFixedOpenOrNot) {
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "closed");
    if (open) {
      ASSERT_EQ(OpenCom2(), ConnectResult::Connected) << port_.LastError().Text();
    }
    EXPECT_EQ(port_.GetMode(), kModeUpgradeCode);
    EXPECT_EQ(port_.GetDeviceType(), kNoDeviceType);
    EXPECT_STREQ(port_.GetName(), "RS232");
    EXPECT_EQ(port_.GetPortId(), kPortSerialObject);
  }
}

// --- Line settings ----------------------------------------------------------------------------

TEST_F(SerialPortTest, OpenSetsRaw8N1AtTheRequestedRate) {
  // Each rate is paired with the termios constant it must become. Closing between cases makes
  // every Open configure the line from scratch.
  const struct {
    int32_t rate;
    speed_t speed;
  } cases[] = {{19200, B19200}, {57600, B57600}, {115200, B115200}, {9600, B9600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    ASSERT_EQ(OpenCom2(c.rate), ConnectResult::Connected) << port_.LastError().Text();
    ExpectRaw8N1(pty_.SlaveSettings(), c.speed);
    EXPECT_EQ(port_.GetBaudRate(), static_cast<uint32_t>(c.rate));
    ASSERT_TRUE(port_.Close());
  }
}

// Reapplying ExpectRaw8N1 after each change shows that only the speed moved. A rejected rate
// returns false and GetBaudRate keeps reporting the previous one.
TEST_F(SerialPortTest, SetBaudRateChangesOnlyTheRate) {
  ASSERT_EQ(OpenCom2(19200), ConnectResult::Connected) << port_.LastError().Text();
  EXPECT_TRUE(port_.SetBaudRate(57600));
  EXPECT_EQ(port_.GetBaudRate(), 57600u);
  ExpectRaw8N1(pty_.SlaveSettings(), B57600);

  EXPECT_FALSE(port_.SetBaudRate(12345));
  EXPECT_EQ(port_.GetBaudRate(), 57600u);

  EXPECT_TRUE(port_.SetBaudRate(19200));
  ExpectRaw8N1(pty_.SlaveSettings(), B19200);
}

// --- Closed port ------------------------------------------------------------------------------

TEST_F(SerialPortTest, ClosedPortOperationsFailWithoutTouchingAnything) {
  // The pattern pre-filled into the input buffer detects any write by a failed Read. The byte 0x77
  // from the device means a Read that touched the line would have had data to take.
  const std::vector<uint8_t> pattern = {0xA5, 0x5A, 0xC3};
  for (const bool openedBefore : {false, true}) {
    SCOPED_TRACE(openedBefore ? "opened and closed" : "never opened");
    if (openedBefore) {
      ASSERT_EQ(OpenCom2(), ConnectResult::Connected) << port_.LastError().Text();
      ASSERT_TRUE(port_.Close());
    }
    // Close on a port that is already closed still reports success, and GetBaudRate reads 0 while
    // closed.
    EXPECT_TRUE(port_.Close());
    EXPECT_FALSE(port_.SetTimeout(100));
    EXPECT_FALSE(port_.SetBaudRate(57600));
    EXPECT_EQ(port_.GetBaudRate(), 0u);

    CVeltrBuffer out;
    Fill(out, {0x01, 0x02});
    EXPECT_FALSE(port_.Write(out));

    ASSERT_TRUE(pty_.Send({0x77}));
    CVeltrBuffer in;
    Fill(in, pattern);
    EXPECT_FALSE(port_.Read(in));
    EXPECT_EQ(Contents(in, 3), pattern);
    EXPECT_FALSE(port_.IsOpen());
  }
  // Waiting 200 ms across both passes confirms that no closed-port call put anything on the line.
  EXPECT_TRUE(pty_.Receive(1, 200ms).empty()) << "a closed port wrote to the line";
}

// --- Write ------------------------------------------------------------------------------------

TEST_F(SerialPortTest, WriteDropsWhatTheDeviceSentBetweenTransactions) {
  // Each round leaves two stale bytes in the slave's receive queue before the request.
  // SlaveHasInput confirms they arrived, so there is no race. The Read still returns exactly the
  // fresh answer, which means Write discarded the pending input before sending.
  ASSERT_EQ(OpenCom2(), ConnectResult::Connected) << port_.LastError().Text();
  ASSERT_TRUE(port_.SetTimeout(200));
  for (uint8_t round = 0; round < 20; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    // A late byte of the last answer, or line noise, waiting in the receive queue.
    ASSERT_TRUE(pty_.Send({0xEE, 0xEF}));
    ASSERT_TRUE(pty_.SlaveHasInput());

    CVeltrBuffer request;
    Fill(request, {0x10, round});
    ASSERT_TRUE(port_.Write(request)) << port_.LastError().Text();
    ASSERT_EQ(pty_.Receive(2), (std::vector<uint8_t>{0x10, round}));
    ASSERT_TRUE(pty_.Send({0x20, round}));

    CVeltrBuffer answer;
    ASSERT_TRUE(answer.Resize(2));
    ASSERT_TRUE(port_.Read(answer));
    EXPECT_EQ(Contents(answer, 2), (std::vector<uint8_t>{0x20, round}));
  }
}

// Flushing the transmit queue as well would drop a byte that a Write left queued in about half
// of these rounds.
TEST_F(SerialPortTest, WriteNeverDropsTheBytesOfThePreviousWrite) {
  // In each of 300 rounds, two one-byte writes follow each other at once and both bytes must
  // arrive in order. The second byte is the bitwise complement of the first, so the two always
  // differ and a lost or swapped byte shows.
  ASSERT_EQ(OpenCom2(), ConnectResult::Connected) << port_.LastError().Text();
  for (int round = 0; round < 300; ++round) {
    const uint8_t first = static_cast<uint8_t>(round);
    const uint8_t second = static_cast<uint8_t>(~round);
    CVeltrBuffer a;
    CVeltrBuffer b;
    Fill(a, {first});
    Fill(b, {second});
    ASSERT_TRUE(port_.Write(a));
    ASSERT_TRUE(port_.Write(b));
    ASSERT_EQ(pty_.Receive(2), (std::vector<uint8_t>{first, second})) << "round " << round;
  }
}

// A 200000-byte frame exceeds what the tty can queue, so Write only completes if the device thread
// keeps draining it. The Receive limit of 10 s bounds the wait, and the i*7 pattern makes a
// dropped or repeated chunk fail the comparison.
TEST_F(SerialPortTest, WriteSendsAFrameLargerThanTheTtyQueueWhileTheDeviceReads) {
  ASSERT_EQ(OpenCom2(115200), ConnectResult::Connected) << port_.LastError().Text();
  std::vector<uint8_t> frame(200000);
  for (size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<uint8_t>(i * 7);
  }
  std::vector<uint8_t> received;
  std::thread device([&] { received = pty_.Receive(frame.size(), 10000ms); });
  CVeltrBuffer out;
  Fill(out, frame);
  EXPECT_TRUE(port_.Write(out)) << port_.LastError().Text();
  device.join();
  EXPECT_EQ(received, frame);
}

// --- Read -------------------------------------------------------------------------------------

struct Piece {
  // The delay is counted from the end of the previous piece, so the pieces' offsets from the start
  // add up.
  std::chrono::milliseconds delay;  // before this piece is sent
  std::vector<uint8_t> bytes;
};

// Plays the device: sends the pieces on a thread and notes when the last one went.
class Device {
 public:
  // The thread starts in the constructor and takes ownership of the pieces. The destructor joins
  // it, so a test that ends early never destroys a joinable std::thread, which would terminate the
  // process.
  Device(const PtyPair& pty, std::vector<Piece> pieces)
      : thread_([&pty, pieces = std::move(pieces), this] {
          for (const Piece& piece : pieces) {
            std::this_thread::sleep_for(piece.delay);
            pty.Send(piece.bytes);
            lastSent_ = Clock::now();
          }
        }) {}
  ~Device() { Join(); }
  void Join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // Joining first waits for the last piece and also orders the thread's write of lastSent_ before
  // this read.
  Clock::time_point LastSent() {
    Join();
    return lastSent_;
  }

 private:
  // Declared before thread_ so it is initialized before the thread starts and writes it.
  Clock::time_point lastSent_{};
  std::thread thread_;
};

// The gaps of 100 ms are well inside the 1000 ms time-out. The answer arrives whole, split, byte
// by byte, or fully queued before Read begins. A Read into four bytes must succeed once all four
// are there.
TEST_F(SerialPortTest, ReadCollectsAnAnswerThatComesInPieces) {
  const struct {
    const char* name;
    std::vector<Piece> pieces;
  } cases[] = {
      {"whole", {{50ms, {1, 2, 3, 4}}}},
      {"one, two, one", {{50ms, {1}}, {100ms, {2, 3}}, {100ms, {4}}}},
      {"byte by byte", {{50ms, {1}}, {100ms, {2}}, {100ms, {3}}, {100ms, {4}}}},
      {"before the call", {{0ms, {1, 2, 3, 4}}}},
  };
  ASSERT_EQ(OpenCom2(), ConnectResult::Connected) << port_.LastError().Text();
  ASSERT_TRUE(port_.SetTimeout(1000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CVeltrBuffer in;
    ASSERT_TRUE(in.Resize(4));
    Device device(pty_, c.pieces);
    // For the queued case, the test joins and checks that input is present so that Read really
    // starts with the bytes already waiting.
    if (c.pieces.front().delay == 0ms) {
      device.Join();
      ASSERT_TRUE(pty_.SlaveHasInput());
    }
    EXPECT_TRUE(port_.Read(in));
    EXPECT_EQ(Contents(in, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  }
}

// No SetTimeout call is made here: a 261-byte frame at 115200 must fit within the time-outs that
// Open itself sets.
TEST_F(SerialPortTest, ReadOfAPageFrameSucceedsWithTheTimeOutsOfOpen) {
  ASSERT_EQ(OpenCom2(115200), ConnectResult::Connected) << port_.LastError().Text();
  std::vector<uint8_t> frame(261);
  for (size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<uint8_t>(i);
  }
  Device device(pty_, {{20ms, frame}});
  CVeltrBuffer in;
  ASSERT_TRUE(in.Resize(261));
  EXPECT_TRUE(port_.Read(in));
  EXPECT_EQ(Contents(in, 261), frame);
}

// The bytes land at about 100, 500 and 900 ms. Each 400 ms gap stays under the 1000 ms interval,
// and the silence after 900 ms ends the Read. A short answer returns false but leaves LastError's
// text empty, and the three bytes that did arrive stay in the buffer.
TEST_F(SerialPortTest, ShortAnswerEndsOneIntervalAfterItsLastByte) {
  ASSERT_EQ(OpenCom2(), ConnectResult::Connected) << port_.LastError().Text();
  ASSERT_TRUE(port_.SetTimeout(1000));
  CVeltrBuffer in;
  ASSERT_TRUE(in.Resize(4));
  // Gaps shorter than the interval do not end the read; the silence after the third byte does.
  Device device(pty_, {{100ms, {7}}, {400ms, {8}}, {400ms, {9}}});
  const auto start = Clock::now();
  EXPECT_FALSE(port_.Read(in));
  const auto end = Clock::now();
  using Ms = std::chrono::duration<double, std::milli>;
  const double sinceLast = Ms(end - device.LastSent()).count();
  const double sinceCall = Ms(end - start).count();
  EXPECT_GE(sinceLast, 800.0);
  EXPECT_LE(sinceLast, 2000.0);
  EXPECT_LT(sinceCall, 4000.0) << "ended by the total time-out, not the interval";
  EXPECT_EQ(Contents(in, 3), (std::vector<uint8_t>{7, 8, 9}));
  EXPECT_TRUE(port_.LastError().Text().empty()) << port_.LastError().Text();
}

// With no bytes at all, the Read runs until the total time-out, which for a four-byte buffer is
// 1000 ms plus 1000 ms per byte.
TEST_F(SerialPortTest, SilentLineEndsAtTheTotalTimeOut) {
  ASSERT_EQ(OpenCom2(), ConnectResult::Connected) << port_.LastError().Text();
  ASSERT_TRUE(port_.SetTimeout(1000));
  CVeltrBuffer in;
  ASSERT_TRUE(in.Resize(4));
  const auto start = Clock::now();
  EXPECT_FALSE(port_.Read(in));
  const double elapsed = MillisecondsSince(start);
  // 1000 + 4 x 1000 ms.
  EXPECT_GE(elapsed, 4000.0);
  EXPECT_LE(elapsed, 10000.0);
}

// A zero time-out returns immediately with the two queued bytes. Read reports false because four
// were asked for.
TEST_F(SerialPortTest, ZeroTimeOutTakesWhatIsThereAndDoesNotWait) {
  ASSERT_EQ(OpenCom2(), ConnectResult::Connected) << port_.LastError().Text();
  ASSERT_TRUE(port_.SetTimeout(0));
  ASSERT_TRUE(pty_.Send({3, 4}));
  ASSERT_TRUE(pty_.SlaveHasInput());

  CVeltrBuffer in;
  ASSERT_TRUE(in.Resize(4));
  const auto start = Clock::now();
  EXPECT_FALSE(port_.Read(in));
  EXPECT_LT(MillisecondsSince(start), 500.0);
  EXPECT_EQ(Contents(in, 2), (std::vector<uint8_t>{3, 4}));
}

// The master closes 100 ms in. Read must notice the hang-up and return well before the 5000 ms
// total, with an error text set. Close still succeeds afterwards.
TEST_F(SerialPortTest, ReadEndsAtOnceWhenTheLineHangsUp) {
  ASSERT_EQ(OpenCom2(), ConnectResult::Connected) << port_.LastError().Text();
  ASSERT_TRUE(port_.SetTimeout(1000));
  std::thread unplug([this] {
    std::this_thread::sleep_for(100ms);
    pty_.CloseMaster();
  });
  CVeltrBuffer in;
  ASSERT_TRUE(in.Resize(4));
  const auto start = Clock::now();
  EXPECT_FALSE(port_.Read(in));
  unplug.join();
  EXPECT_LT(MillisecondsSince(start), 3000.0) << "waited for the total time-out of 5000 ms";
  EXPECT_FALSE(port_.LastError().Text().empty());
  EXPECT_TRUE(port_.Close());
}

// A silent line is a time-out, a line whose far end closed is gone, and a port that is not open
// says so: three different things for the user to do.
TEST_F(SerialPortTest, StatusTellsSilenceHangUpAndNotOpenApart) {
  // Closed-port Read and Write report NotOpen. A 50 ms silent read reports TimedOut, with empty
  // Text but the Words "timed out". After a hang-up the kind is Gone or SystemError, the text
  // names the slave path, and LastError keeps that same kind.
  CVeltrBuffer in;
  ASSERT_TRUE(in.Resize(2));
  EXPECT_EQ(port_.Read(in).GetKind(), PortStatus::Kind::NotOpen);
  EXPECT_EQ(port_.Write(in).GetKind(), PortStatus::Kind::NotOpen);

  ASSERT_EQ(OpenCom2(), ConnectResult::Connected) << port_.LastError().Text();
  ASSERT_TRUE(port_.SetTimeout(50));
  const PortStatus silent = port_.Read(in);
  EXPECT_EQ(silent.GetKind(), PortStatus::Kind::TimedOut);
  EXPECT_TRUE(silent.Text().empty());
  EXPECT_EQ(silent.Words(), "timed out");

  pty_.CloseMaster();
  const PortStatus hungUp = port_.Read(in);
  EXPECT_TRUE(hungUp.GetKind() == PortStatus::Kind::Gone ||
              hungUp.GetKind() == PortStatus::Kind::SystemError)
      << hungUp.Text();
  EXPECT_NE(hungUp.Text().find(pty_.SlavePath()), std::string::npos) << hungUp.Text();
  EXPECT_EQ(port_.LastError().GetKind(), hungUp.GetKind());
  EXPECT_TRUE(port_.Close());
}

}  // namespace
}  // namespace veltr
