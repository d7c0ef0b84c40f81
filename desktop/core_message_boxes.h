#pragma once
// The message boxes the core asks the desktop program for (through
// CoreUserInterface), owned by the window given.
#include <cstddef>
#include <string>
#include <vector>

class QWidget;

namespace hbt {

// Question icon, Yes and No, No the default; true for Yes.
bool AskYesNoBox(QWidget* owner, const std::wstring& caption, const std::wstring& text);
// Question icon and a button per answer, the last the default and what
// closing the box answers; the index of the answer chosen.
std::size_t AskChoiceBox(QWidget* owner, const std::wstring& caption, const std::wstring& text,
                         const std::vector<std::wstring>& answers);
// Error icon and OK.
void ShowErrorBox(QWidget* owner, const std::wstring& caption, const std::wstring& text);

}  // namespace hbt
