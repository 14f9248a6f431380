// ApplicationContextInterface: what the launch configuration, the embedded launch data, the signed configuration
// and the browser opener read of the application context. The application context implements it; tests hand in
// a fake (app/fakes/application_context_fake.h).
//
// Thread rules: the getters are called from any thread once start-up has filled the context. The registered
// context is set once, before other threads read it. Ownership: the registry does not own the context.
#pragma once

#include <string>

#include "foundation/log_route.h"

class LaunchConfig;

class ApplicationContextInterface {
 public:
  virtual ~ApplicationContextInterface() = default;

  // The user-interface locale, such as "en_US".
  virtual std::string getLocale() const = 0;
  // The value of a command-line option ("test", "sourcePath", ...); false when the option was not given.
  virtual bool getOptionValue(const std::string& key, std::string& value) const = 0;
  // The process is the elevated child (started with a pipe name).
  virtual bool isChildProcess() const = 0;
  // The application's logger; null until it exists.
  virtual quil::AbstractLogger* getLogger() const = 0;
  // The process's launch configuration.
  virtual LaunchConfig& getLaunchConfig() = 0;
  // The path of the application bundle the process runs from ("" when it cannot be found).
  virtual std::string getMainBundlePath() const = 0;
  // The credentials the user gave for the network proxy ("" when none were given).
  virtual std::string getProxyUserName() const = 0;
  virtual std::string getProxyPassword() const = 0;
};

// The process's context, for code that is not handed one (null until registered).
ApplicationContextInterface* getRegisteredApplicationContext();
void registerApplicationContext(ApplicationContextInterface* context);
// The registered context's logger; null while there is no context or it has no logger (a log's logger lookup).
quil::AbstractLogger* getRegisteredApplicationLogger();
