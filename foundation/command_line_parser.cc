#include "foundation/command_line_parser.h"

#include "foundation/log_route.h"
#include "foundation/xml_parser.h"

namespace QUILUtils {
namespace {

constexpr char kTag[] = "CommandLineParser";
constexpr char kEmptyArgumentsDocument[] = "<CommandLineArguments/>";
// Added by the desktop launcher when the application is opened from the desktop.
constexpr char kProcessSerialNumberPrefix[] = "-psn";

}  // namespace

bool CommandLineParser::parseCommandLineArguments(int argc, const char* const* argv) {
  LogMessage(logger_, quil::QUIL_LOG_INFO, kTag,
             "Parsing the command line provided. Number of command line arguments is %d", argc);
  if (argc < 1 || argv == nullptr) {
    LogMessage(logger_, quil::QUIL_LOG_ERROR, kTag,
               "Argument count is zero. There should be at least one i.e. name of application.");
    return false;
  }
  LogMessage(logger_, quil::QUIL_LOG_DEBUG, kTag,
             "First command line argument is %s, Assuming the first argument to be executable address ignoring it.",
             argv[0] ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i] ? argv[i] : "";
    LogMessage(logger_, quil::QUIL_LOG_DEBUG, kTag, "Argument specified is %s", argument.c_str());
    if (argument.compare(0, 4, kProcessSerialNumberPrefix) == 0) continue;
    const size_t equals = argument.find('=');
    if (equals == std::string::npos) {
      LogMessage(logger_, quil::QUIL_LOG_ERROR, kTag, "The argument does not contain any \"=\"");
      continue;
    }
    std::string key = argument.substr(0, equals);
    const std::string value = argument.substr(equals + 1);
    if (key.compare(0, 2, "--") != 0) {
      LogMessage(logger_, quil::QUIL_LOG_ERROR, kTag,
                 "The \"--\" is not there for the argument. Every argument should have \"--\"");
      continue;
    }
    key.erase(0, 2);
    if (key.empty() || value.empty()) {
      LogMessage(logger_, quil::QUIL_LOG_ERROR, kTag, "The argument key or value is empty for %s", argument.c_str());
      continue;
    }
    if (arguments_.count(key) != 0) {
      LogMessage(logger_, quil::QUIL_LOG_ERROR, kTag, "The argument %s already sepecified", key.c_str());
      continue;
    }
    arguments_.emplace(key, value);
  }
  return true;
}

bool CommandLineParser::hasArgument(const std::string& key) const { return arguments_.count(key) != 0; }

bool CommandLineParser::getValueForArgument(const std::string& key, std::string& value) const {
  auto it = arguments_.find(key);
  if (it == arguments_.end()) return false;
  value = it->second;
  return true;
}

bool CommandLineParser::setValueForArgument(const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) return false;
  arguments_[key] = value;
  return true;
}

bool CommandLineParser::getArgumentsXML(std::string& document) const {
  XMLParser xml;
  xml.setLogger(static_cast<quil::AbstractLogger*>(logger_));
  void* root = nullptr;
  if (!xml.initWithXMLString(kEmptyArgumentsDocument) || !xml.getRootNode(root)) return false;
  for (const auto& [key, value] : arguments_) {
    // The value is tested first, so that the line names what is wrong; the document refuses a key that is no
    // element name.
    if (!XMLParser::CanCarryText(value)) {
      LogMessage(logger_, quil::QUIL_LOG_ERROR, kTag,
                 "The value of the argument %s holds text XML cannot carry, left out of the arguments document",
                 XMLParser::CanCarryText(key) ? key.c_str() : "(not UTF-8 text)");
    } else if (!xml.addChildToNode(key, value, root)) {
      LogMessage(logger_, quil::QUIL_LOG_ERROR, kTag,
                 "The argument key %s is not a valid XML element name, left out of the arguments document",
                 XMLParser::CanCarryText(key) ? key.c_str() : "(not UTF-8 text)");
    }
  }
  xml.getXMLString(document);
  return true;
}

}  // namespace QUILUtils
