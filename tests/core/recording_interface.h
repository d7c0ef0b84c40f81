#pragma once
// The front end as the core sees it: actions run on the calling thread, the
// exclusion prompts' boxes are recorded and answered as the test says, and
// the update check's verdicts are kept.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/core_user_interface.h"

namespace hbt {

class RecordingInterface : public CoreUserInterface {
public:
    struct Box {
        std::wstring caption;
        std::wstring text;
    };

    void RefreshTrayAndDialog() override { ++refreshes; }
    void RunOnUiThread(const std::function<void()>& action) override { action(); }
    void EngineUnavailable(const std::wstring& problem) override {
        std::lock_guard lock(mutex);
        engineProblem = problem;
        engineUnavailable = true;
    }
    void ShowFatalError(const std::wstring& text) override {
        std::lock_guard lock(mutex);
        fatalText = text;
    }
    void ReportUpdateVerdict(const UpdateVerdict& verdict) override {
        std::lock_guard lock(mutex);
        verdicts.push_back(verdict);
    }
    bool AskYesNo(const std::wstring& caption, const std::wstring& text) override {
        questions.push_back({caption, text});
        return answerYes;
    }
    // Yes is the answer `choice` (the first unless set), No the last one.
    std::size_t AskChoice(const std::wstring& caption, const std::wstring& text,
                          const std::vector<std::wstring>& answers) override {
        questions.push_back({caption, text});
        answerTexts = answers;
        return answerYes ? choice : answers.size() - 1;
    }
    void ShowError(const std::wstring& caption, const std::wstring& text) override { errors.push_back({caption, text}); }
    void ShowNotice(const std::wstring& title, const std::wstring& text) override {
        std::lock_guard lock(mutex);
        notices.push_back({title, text});
    }

    std::wstring EngineProblem() {
        std::lock_guard lock(mutex);
        return engineProblem;
    }
    std::wstring FatalText() {
        std::lock_guard lock(mutex);
        return fatalText;
    }
    std::vector<UpdateVerdict> Verdicts() {
        std::lock_guard lock(mutex);
        return verdicts;
    }
    std::atomic<int> refreshes{0};
    std::atomic<bool> engineUnavailable{false};
    std::mutex mutex;
    std::wstring fatalText;
    std::wstring engineProblem;
    std::vector<UpdateVerdict> verdicts;
    // The prompts run on the test's own thread.
    bool answerYes = false;
    std::size_t choice = 0;
    std::vector<std::wstring> answerTexts;
    std::vector<Box> questions;
    std::vector<Box> errors;
    std::vector<Box> notices;
};

}  // namespace hbt
