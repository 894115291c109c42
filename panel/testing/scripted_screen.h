// panel/testing/scripted_screen.h: a screen that records every box and answers from a script.
//
// Boxes, questions, entries and file choices are recorded in order (Boxes()); questions take
// their answers from the script (No, and cancel, when it runs out). Busy windows record their
// text and count as open while their object lives; pauses are recorded and return at once;
// safe yields are counted. At every box and every safe yield the fake runs `on_event` first, as
// a status timer tick may run a pass while the GUI's event loop runs.
//
// Thread-safety: one test thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel/screen.h"

namespace Nelvor::Sync::testing {

struct ShownBox {
  std::string caption;
  std::string text;
  BoxIcon icon = BoxIcon::Information;
  bool question = false;

  friend bool operator==(const ShownBox&, const ShownBox&) = default;
};

class ScriptedScreen final : public Screen {
 public:
  std::function<void()> on_event;
  std::deque<bool> yes_no_answers;
  std::deque<std::optional<std::string>> text_answers;
  std::deque<std::optional<std::string>> file_answers;

  const std::vector<ShownBox>& Boxes() const { return boxes_; }
  const std::vector<std::string>& BusyTexts() const { return busy_texts_; }
  int OpenBusyWindows() const { return *open_busy_; }
  const std::vector<std::chrono::milliseconds>& Pauses() const { return pauses_; }
  std::chrono::milliseconds PausedInAll() const {
    std::chrono::milliseconds sum{0};
    for (auto p : pauses_) sum += p;
    return sum;
  }
  int Yields() const { return yields_; }

  void MessageBox(const std::string& caption, const std::string& text, BoxIcon icon) override {
    Event();
    boxes_.push_back({caption, text, icon, false});
  }
  bool AskYesNo(const std::string& caption, const std::string& text, BoxIcon icon) override {
    Event();
    boxes_.push_back({caption, text, icon, true});
    return Next(yes_no_answers, false);
  }
  std::optional<std::string> AskText(const std::string& caption, const std::string& prompt,
                                     const std::string&) override {
    Event();
    boxes_.push_back({caption, prompt, BoxIcon::Question, true});
    return Next(text_answers, std::optional<std::string>());
  }
  std::optional<std::string> ChooseFile(const std::string& caption,
                                        const std::string& wildcard) override {
    Event();
    boxes_.push_back({caption, wildcard, BoxIcon::Question, true});
    return Next(file_answers, std::optional<std::string>());
  }
  std::unique_ptr<BusyWindow> ShowBusy(const std::string& text) override {
    busy_texts_.push_back(text);
    return std::make_unique<Busy>(open_busy_);
  }
  void SafeYield() override {
    Event();
    ++yields_;
  }
  void Pause(std::chrono::milliseconds time) override { pauses_.push_back(time); }

 private:
  class Busy final : public BusyWindow {
   public:
    explicit Busy(std::shared_ptr<int> open) : open_(std::move(open)) { ++*open_; }
    ~Busy() override { --*open_; }

   private:
    std::shared_ptr<int> open_;
  };

  void Event() {
    if (on_event) on_event();
  }
  template <typename T>
  static T Next(std::deque<T>& answers, T fallback) {
    if (answers.empty()) return fallback;
    T answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }

  std::vector<ShownBox> boxes_;
  std::vector<std::string> busy_texts_;
  std::shared_ptr<int> open_busy_ = std::make_shared<int>(0);
  std::vector<std::chrono::milliseconds> pauses_;
  int yields_ = 0;
};

}  // namespace Nelvor::Sync::testing
