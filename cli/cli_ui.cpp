/*
 * Answers the job's dialogs from the command line's options or by asking on the terminal, and
 * keeps what was said so that the run's end can report it. Every question follows the same order.
 * With --yes the default answer is given and noted. Without a terminal, or with --json, the
 * question is noted as not answered and declined. Only then is stdin read through Ask. Messages,
 * details and successes are printed and also stored in lastMessage_ and lastDetail_. The listing
 * functions format found devices into fixed-width rows, which PrintFoundDevices hands to the
 * output one at a time.
 */
#include "cli/cli_ui.h"

#include <cstdio>
#include <iostream>

#include "base/port.h"
#include "cli/terminal.h"
#include "engine/app_settings.h"
#include "engine/text_codec.h"
#include "protocol/device_types.h"
#include "transport/device_identity.h"
#include "transport/port_map.h"

namespace veltr::cli {

// The prompt goes to stderr, so stdout keeps only the job's output. The result is nullopt when a
// signal is noted or when stdin ends or fails. Otherwise it is the line typed, without its line
// break.
std::optional<std::string> CliUi::Ask(const std::string& prompt) {
  output_.Flush();
  std::fprintf(stderr, "%s", prompt.c_str());
  std::fflush(stderr);
  // A signal that arrives between the prompt and the read would leave a plain read waiting for
  // ever: wait in short steps and look at the signal in between.
  if (answers_.pendingSignal != nullptr && std::cin.rdbuf()->in_avail() <= 0) {
    for (;;) {
      // A signal noted before or during the wait gives no answer, which every caller takes as a no
      // or a cancel.
      if (answers_.pendingSignal->load() != 0) {
        return std::nullopt;
      }
      if (WaitForInput(100)) {
        break;
      }
    }
  }
  std::string line;
  // A closed stdin or end of input also counts as no answer.
  if (!std::getline(std::cin, line)) {
    return std::nullopt;
  }
  return line;
}

// --yes is checked first, so it answers even in --json or without a terminal. declined_ ends up
// true on the unanswered path and on any answer but exactly "y", "Y" or "yes". An empty line, "n",
// "Yes" or a cancelled Ask all decline.
bool CliUi::Confirm(const std::string& question) {
  if (answers_.yes) {
    output_.Question(question, "yes (--yes)");
    return true;
  }
  if (!answers_.interactive || output_.Json()) {
    output_.Question(question, "not answered: run with --yes to confirm");
    declined_ = true;
    return false;
  }
  output_.Flush();
  const auto answer = Ask(question + "\n[y/N] ");
  const bool yes = answer && (*answer == "y" || *answer == "Y" || *answer == "yes");
  declined_ = !yes;
  return yes;
}

// Stored so that LastMessage can give the job end's final text to the run's end.
void CliUi::ShowMessage(const std::string& text, MessageIcon icon) {
  lastMessage_ = text;
  output_.Message(text, icon);
}

// Printed straight to stderr rather than through the output, so with --json it is not an event.
// The flush first ends any line still being drawn.
void CliUi::ShowDetail(const std::string& detail) {
  lastDetail_ = detail;
  output_.Flush();
  std::fprintf(stderr, "veltr: %s\n", TerminalSafe(detail).c_str());
}

// Shown as an Information message. The engine's exitUpgradeMode is returned unchanged, so the
// command line never overrides it.
bool CliUi::ShowSuccess(const std::string& message, bool exitUpgradeMode) {
  lastMessage_ = message;
  output_.Message(message, MessageIcon::Information);
  return exitUpgradeMode;
}

// No cold boot is offered when a device lock of another process turned away a live device. The
// result is the port to wait on, or nullopt when the offer is refused, cancelled or cannot be
// asked.
std::optional<PortId> CliUi::ColdBoot(PortId searchedPort, bool searchedAll) {
  if (answers_.refusal != nullptr && !answers_.refusal->message.empty()) {
    return std::nullopt;
  }
  // Searching COM3 alone gives "Failed to find device at COM3 port." with COM3 preset and no cable
  // note. Searching a port that is not COM presets COM1 and adds the cable note.
  const std::string where =
      searchedAll ? "Failed to find device at ports COM1 - COM4."
                  : std::string("Failed to find device at ") + PortNameOf(searchedPort) + " port.";
  // The cold boot runs over the serial cable whatever port was searched: it starts on COM1.
  const PortId presetPort = IsComPort(searchedPort) ? searchedPort : kPortCom1;
  const std::string note =
      IsComPort(searchedPort) ? std::string() : std::string("\n") + kColdBootCableNote;
  const std::string instructions = where + note +
                                   "\nTo initiate cold boot:\n1. Power down the device;\n"
                                   "2. Select the port to use;\n3. Press OK button;\n"
                                   "4. Power the device within 10 sec.";
  const std::string preset = PortNameOf(presetPort);
  if (answers_.yes) {
    output_.Question(instructions, "OK on " + preset + " (--yes)");
    return presetPort;
  }
  if (!answers_.interactive || output_.Json()) {
    output_.Question(instructions, "not answered: run with --yes to wait for a cold boot");
    return std::nullopt;
  }
  output_.Message(instructions, MessageIcon::Exclamation);
  // The question repeats until it gets a usable answer. An empty line takes the preset, q or Q or
  // no answer cancels, and a name the port map knows gives its index counted from kPortCom1. An
  // unknown name (a negative index) asks again.
  for (;;) {
    const auto answer = Ask("Use port [" + preset + "], or q to cancel, then Enter: ");
    if (!answer || *answer == "q" || *answer == "Q") {
      return std::nullopt;
    }
    if (answer->empty()) {
      return presetPort;
    }
    const int index = CVeltrPortMap::IndexOf(*answer);
    if (index >= 0) {
      return static_cast<PortId>(kPortCom1 + index);
    }
    std::fprintf(stderr, "Choose one of COM1, COM2, COM3, COM4.\n");
  }
}

// Like ColdBoot, this says nothing when a device lock of another process was the reason.
// lastMessage_ is set only when the message is shown.
void CliUi::PortsNotOpened(const std::string& message, PortId port) {
  if (answers_.refusal != nullptr && !answers_.refusal->message.empty()) {
    return;
  }
  lastMessage_ = message;
  const char* advice =
      IsComPort(port)
          ? "No device was asked, so no cold boot is offered. Plug in the serial adapter, or map "
            "the "
            "COM port to it with --serial COMn=PATH (veltr ports lists the serial devices)."
          : "No device was asked, so no cold boot is offered.";
  output_.Message(message + "\n" + advice, MessageIcon::Exclamation);
}

// The widths match FoundDeviceLine's formats so that the columns line up. The address column is 16
// wide and the others 14.
std::string FoundDeviceHeading(bool withAddress) {
  char line[128];
  if (withAddress) {
    std::snprintf(line, sizeof line, "%3s  %-14s %-14s %-16s %-14s %s", "#", "Type",
                  "Serial number", "IP address", "Mode", "Status");
  } else {
    std::snprintf(line, sizeof line, "%3s  %-14s %-14s %-14s %s", "#", "Type", "Serial number",
                  "Mode", "Status");
  }
  return line;
}

// printf widths are minimums, so a cell longer than its column pushes the rest of the row right.
// snprintf cuts a row at 191 bytes.
std::string FoundDeviceLine(size_t row, const FoundDevice& device) {
  char line[192];
  if (!device.address.empty()) {
    // A network device said what it is in its discovery answer, reachable or not.
    std::snprintf(line, sizeof line, "%3zu  %-14s %-14s %-16s %-14s %s", row,
                  GetShortName(device.type), VisibleText(device.serialNumber).c_str(),
                  VisibleText(device.address).c_str(), ModeText(device.mode),
                  DeviceStatusText(device.status));
    return line;
  }
  // A device on a non-network port shows its type, serial number and mode only when its status is
  // kDeviceOk. Otherwise each of these shows "-".
  const bool answered = device.status == kDeviceOk;
  std::snprintf(line, sizeof line, "%3zu  %-14s %-14s %-14s %s", row,
                answered ? GetShortName(device.type) : "-",
                answered ? VisibleText(device.serialNumber).c_str() : "-",
                answered ? ModeText(device.mode) : "-", DeviceStatusText(device.status));
  return line;
}

void PrintFoundDevices(CliOutput& output, const std::vector<FoundDevice>& found) {
  if (!output.Json()) {
    // Whether the address column appears is decided by the first device alone. With --json there
    // is no heading, since each row event carries its own members.
    const bool withAddress = !found.empty() && !found.front().address.empty();
    output.Note(FoundDeviceHeading(withAddress));
  }
  for (size_t i = 0; i < found.size(); ++i) {
    output.FoundDeviceRow(i + 1, found[i], FoundDeviceLine(i + 1, found[i]));
  }
}

// With --first, the first device in list order whose status is kDeviceOk is returned and named in
// a note. Without --first, or when no device is Ok, the list is shown with a hint and no device is
// chosen.
std::optional<FoundDevice> CliUi::SelectDevice(PortId port, const std::vector<FoundDevice>& found) {
  if (answers_.first) {
    for (const FoundDevice& device : found) {
      if (device.status == kDeviceOk) {
        output_.Note(std::string("Taking the first device that answered on ") + PortNameOf(port) +
                     " (--first): " + VisibleText(device.serialNumber) +
                     (device.address.empty() ? "" : " at " + device.address));
        return device;
      }
    }
  }
  output_.Note(std::string("Devices found on ") + PortNameOf(port) + ":");
  PrintFoundDevices(output_, found);
  const char* choose = port == kPortEthernet
                           ? "Choose one with --address ADDR, or take the first that is Ok with "
                             "--first."
                           : "Choose one with --serial-number SN, or take the first that "
                             "answered with --first.";
  output_.Note(answers_.first ? "None of them answered." : choose);
  return std::nullopt;
}

// The current texts are ignored. The result always holds a value: the texts given on the command
// line, which may be empty strings.
std::optional<std::array<std::string, 2>> CliUi::EditUserTexts(const std::array<std::string, 2>&) {
  return answers_.userTexts;
}

}  // namespace veltr::cli
