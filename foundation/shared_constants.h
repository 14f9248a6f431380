// The common vocabulary of separators, markers and workflow attribute names that several subsystems put into keys
// and messages. Every source file of the installer includes this header.
//
// Thread rules: immutable; safe from any thread. The constants are built from literals before main runs and do not
// depend on any other part of the system.
#pragma once

#include <string>

inline const std::string kDot = ".";
inline const std::string kHyphen = "-";
inline const std::string kAttributesKey = "{|}ATTRIBUTES";
inline const std::string kKeyValueSeparator = "{|}";
inline const std::string kTripleColon = ":::";
inline const std::string kQuestionMark = "?";
inline const std::string kEmptyBraces = "{}";
inline const std::string kOpenParenthesis = "(";
inline const std::string kCloseParenthesis = ")";
inline const std::string kPart = "Part";
inline const std::string kWorkflowState = "WORKFLOW_STATE";
inline const std::string kInitState = "INIT_STATE";
inline const std::string kShutdownState = "SHUTDOWN_STATE";
inline const std::string kSignIn = "SIGNIN";
inline const std::string kSignOut = "SIGNOUT";
inline const std::string kMakerName = "Morva";
// The experiment flag of the combined welcome (the elevation notice, single sign-on and the personal-information
// notice on one page, the elevated copy started from it), asked under en_US only; the one name of that experiment.
inline const std::string kCombinedWelcomeFlag = "nujm1";
