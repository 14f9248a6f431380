// The process's `--key=value` options as a key/value table, also usable as a hand-filled collection that
// serialises to a small XML document (<CommandLineArguments> with one child element per key).
//
// Thread rules: no lock. Fill it on one thread; concurrent reads are safe only while nobody writes.
// Ownership: the logger pointer (a quil::AbstractLogger*) is not owned; null routes messages through the library.
#pragma once

#include <map>
#include <string>

namespace QUILUtils {

class CommandLineParser {
 public:
  CommandLineParser() = default;
  ~CommandLineParser() = default;

  // Fills the table from argv[1..argc-1]; malformed arguments are logged and skipped. False only when argc < 1.
  bool parseCommandLineArguments(int argc, const char* const* argv);
  bool hasArgument(const std::string& key) const;
  // Copies the value when the key is present; otherwise false and `value` is left untouched.
  bool getValueForArgument(const std::string& key, std::string& value) const;
  // False (table unchanged) for an empty key or value; otherwise inserts or replaces.
  bool setValueForArgument(const std::string& key, const std::string& value);
  // The table as an XML document, in key order. An entry XML cannot carry is left out, with one error line that
  // says why: a key that is no XML element name, or a value holding text XML cannot carry (bytes that are not
  // UTF-8, control characters); the other entries are written.
  bool getArgumentsXML(std::string& document) const;

  void setLogger(void* logger) { logger_ = logger; }
  const std::map<std::string, std::string>& arguments() const { return arguments_; }

 private:
  std::map<std::string, std::string> arguments_;
  void* logger_ = nullptr;
};

}  // namespace QUILUtils
