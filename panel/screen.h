// panel/screen.h: what the panel's handlers and toolkit ask of the screen.
//
// Every message is a modal box without parent window: a caption, a text, an icon and an OK
// button, or a Yes/No question. Besides boxes: a text entry, a file choice, the busy window (a
// window with a text, shown while the object returned lives), the safe yield (pending GUI events
// run once with user input disabled) and a pause (the GUI thread sleeps; nothing repaints).
//
// While a box is open or during a safe yield the GUI's event loop runs, so a status pass from
// the status timer can run in the middle of a handler. WxScreen is the real screen; tests use
// the scripted one of panel/testing/scripted_screen.h.
//
// Thread-safety: the GUI thread only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

// <windows.h> makes MessageBox a macro for MessageBoxW: included here the way wx includes it,
// with its clashing macros undone, so that the screen's operation keeps its name.
#ifdef _WIN32
#include <wx/msw/wrapwin.h>
#endif

namespace Nelvor::Sync {

enum class BoxIcon { Information, Warning, Error, Question };

class BusyWindow {
 public:
  virtual ~BusyWindow() = default;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // A box with an OK button; returns when the user closes it.
  virtual void MessageBox(const std::string& caption, const std::string& text, BoxIcon icon) = 0;
  // A Yes/No question: true for Yes.
  virtual bool AskYesNo(const std::string& caption, const std::string& text, BoxIcon icon) = 0;
  // A text entry with a prompt and a first value; empty when cancelled.
  virtual std::optional<std::string> AskText(const std::string& caption,
                                             const std::string& prompt,
                                             const std::string& value) = 0;
  // A file to open, chosen with a wildcard ("*.crt"); empty when cancelled.
  virtual std::optional<std::string> ChooseFile(const std::string& caption,
                                                const std::string& wildcard) = 0;
  // The busy window with `text`; it closes when the returned object is destroyed.
  virtual std::unique_ptr<BusyWindow> ShowBusy(const std::string& text) = 0;
  virtual void SafeYield() = 0;
  virtual void Pause(std::chrono::milliseconds time) = 0;
};

// The screen of the wx GUI.
class WxScreen final : public Screen {
 public:
  void MessageBox(const std::string& caption, const std::string& text, BoxIcon icon) override;
  bool AskYesNo(const std::string& caption, const std::string& text, BoxIcon icon) override;
  std::optional<std::string> AskText(const std::string& caption, const std::string& prompt,
                                     const std::string& value) override;
  std::optional<std::string> ChooseFile(const std::string& caption,
                                        const std::string& wildcard) override;
  std::unique_ptr<BusyWindow> ShowBusy(const std::string& text) override;
  void SafeYield() override;
  void Pause(std::chrono::milliseconds time) override;
};

}  // namespace Nelvor::Sync
