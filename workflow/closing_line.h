// The lines a run ends with on standard output. The silent run says "Installation successful." or
// "Installation failed with error code: <code>". The interactive run ends with one line in the same words, once
// its window has gone: the product installed (by its name), the product found installed, the error that stood
// when the run ended (its code as the alert showed it), or the user's quit with its code.
//
// Thread rules: pure functions. Ownership: none.
#pragma once

#include <cstdint>
#include <string>

namespace closing_line {

inline constexpr char kInstallationSuccessful[] = "Installation successful.";
inline constexpr char kInstallationFailed[] = "Installation failed with error code: ";

// How an interactive run ended, as its workflow saw it at the end.
struct InteractiveRunEnd {
  enum class Outcome {
    kInstalled,         // the desktop application's and the product's install completed
    kAlreadyInstalled,  // the product was installed already and was opened
    kEnded,             // anything else: an error that stood, or a quit
  };
  Outcome outcome = Outcome::kEnded;
  std::string productName;
  std::string errorCodeText;  // the shown error's code ("P206", "C301"), empty when no alert's error stood
  uint32_t errorCode = 0;     // the record's error code
};

// The silent run's lines, each with its line end.
std::string SilentSuccessLine();
std::string SilentFailureLine(uint32_t errorCode);

// The interactive run's one line, with its line end.
std::string InteractiveClosingLine(const InteractiveRunEnd& end);

}  // namespace closing_line
