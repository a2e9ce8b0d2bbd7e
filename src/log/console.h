// The console target: one line per entry on standard output, with the
// level's tag coloured when the console shows colour.
#pragma once

#include <ostream>
#include <string>

#include "log/logger.h"

namespace hls::log {

// Whether standard output shows colour, decided once per process: never with
// NO_COLOR in the environment (any value, also empty), never with TERM=dumb,
// never when standard output is not a terminal.
bool ColorAllowed();
// The same rule evaluated now, with the terminal test given.
bool DetectColor(bool stdoutIsTerminal);

// Writers for the process's standard output and error (write errors are
// ignored).
WriteFunc StdoutWriter();
WriteFunc StderrWriter();

// The level's tag as a colouring console shows it before a line.
void AppendConsoleTag(std::string& out, log::Level level);

class ConsoleTarget : public Target {
 public:
  ConsoleTarget();

  log::Filter Filter;     // lets everything pass by default
  bool ColorMode;         // ColorAllowed() when made
  int ColorType = 0;      // 0: colour the tag only; else the whole line
  WriteFunc Writer;       // standard output by default

  // Sends the output to a stream instead (tests). The stream must outlive
  // the target's use.
  void WriteTo(std::ostream& os) {
    Writer = [&os](std::string_view s) { os.write(s.data(), static_cast<std::streamsize>(s.size())); os.flush(); };
  }

  hls::Error Open(const WriteFunc& errorWriter) override;
  void Process(const Entry& e) override;
  void Flush() override;
  void Close() override;
  void SetLevel(log::Level l) override { Filter.SetLevel(l); }
  void SetLevels(std::vector<log::Level> ls) override { Filter.SetLevels(std::move(ls)); }

 private:
  std::string buf_;  // lines of the current batch, written at Flush
  bool colored_ = false;
  bool wholeLine_ = false;
};

}  // namespace hls::log
