/*
 * Builds modal Qt message boxes from wide strings, owned by the given window. Each runs with exec,
 * and the answer is taken from the button that was clicked.
 */
#include "desktop/core_message_boxes.h"

#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

namespace hbt {

bool AskYesNoBox(QWidget* owner, const std::wstring& caption, const std::wstring& text) {
    QMessageBox box(QMessageBox::Question, QString::fromStdWString(caption), QString::fromStdWString(text),
                    QMessageBox::Yes | QMessageBox::No, owner);
    // Enter picks No.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

std::size_t AskChoiceBox(QWidget* owner, const std::wstring& caption, const std::wstring& text,
                         const std::vector<std::wstring>& answers) {
    QMessageBox box(QMessageBox::Question, QString::fromStdWString(caption), QString::fromStdWString(text),
                    QMessageBox::NoButton, owner);
    std::vector<QAbstractButton*> buttons;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const bool last = i + 1 == answers.size();
        // The last answer gets RejectRole and the others AcceptRole. With three answers, 0 and 1
        // accept and 2 rejects.
        buttons.push_back(box.addButton(QString::fromStdWString(answers[i]),
                                        last ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
    }
    if (!buttons.empty()) {
        // Enter and Escape both pick the last answer.
        box.setDefaultButton(static_cast<QPushButton*>(buttons.back()));
        box.setEscapeButton(buttons.back());
    }
    box.exec();
    // A click is looked up among our buttons; with no match, the last answer's index is returned.
    // For answers {"Keep", "Discard", "Cancel"}, closing the box answers 2.
    const auto chosen = std::find(buttons.begin(), buttons.end(), box.clickedButton());
    return chosen == buttons.end() ? answers.size() - 1 : static_cast<std::size_t>(chosen - buttons.begin());
}

void ShowErrorBox(QWidget* owner, const std::wstring& caption, const std::wstring& text) {
    QMessageBox box(QMessageBox::Critical, QString::fromStdWString(caption), QString::fromStdWString(text),
                    QMessageBox::Ok, owner);
    box.exec();
}

}  // namespace hbt
