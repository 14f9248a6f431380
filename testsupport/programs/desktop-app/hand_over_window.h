// The desktop application stand-in's window during a hand-over: it shows "Installing <product>…" while the product
// is installed, and, when that failed, what was not installed and why, until the person closes it. The window's
// title changes to the failure's once the failure is drawn, so that whoever watches the screen can tell the two
// apart.
//
// Thread rules: the main thread; Run's work runs on a thread of its own. Ownership: the window lives with the
// object.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace desktop_app {

inline constexpr char kWindowTitle[] = "Lumera";
inline constexpr char kFailureTitle[] = "Lumera: not installed";

class HandOverWindow {
 public:
  // The window for `product`, shown; nullptr when there is no display.
  static std::unique_ptr<HandOverWindow> Open(const std::string& product);
  ~HandOverWindow();
  HandOverWindow(const HandOverWindow&) = delete;
  HandOverWindow& operator=(const HandOverWindow&) = delete;

  // Runs `work` on a thread of its own while the window is drawn; its result.
  template <typename Result>
  Result Run(const std::function<Result()>& work) {
    Result result{};
    RunWork([&] { result = work(); });
    return result;
  }
  // Shows the failure and returns once the window is closed (its button or its close request).
  void ShowFailure(const std::string& message, const std::string& detail);

 private:
  struct Widgets;
  explicit HandOverWindow(std::unique_ptr<Widgets> widgets);
  void RunWork(const std::function<void()>& work);

  std::unique_ptr<Widgets> widgets_;
};

}  // namespace desktop_app
