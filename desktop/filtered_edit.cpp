/*
 * A plain-text edit that marks each character rejected by rules_ with a coloured extra selection,
 * recomputed whenever the text changes. Pastes and drops insert plain text only. The height
 * follows the requested line count, and the context menu is built here.
 */
#include "desktop/filtered_edit.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMimeData>

namespace hbt {

CFilteredEdit::CFilteredEdit(QWidget* parent) : QTextEdit(parent) {
    // Rich text is refused so that pasted formatting cannot enter; Tab moves focus instead of
    // inserting a tab.
    setAcceptRichText(false);
    setTabChangesFocus(true);
    connect(this, &QTextEdit::textChanged, this, &CFilteredEdit::Check);
}

void CFilteredEdit::SetRules(CharacterRules rules) {
    rules_ = std::move(rules);
    // Cleared so that Check does not skip the unchanged text and marks it again under the new
    // rules.
    checkedText_.clear();
    setExtraSelections({});
    Check();
}

void CFilteredEdit::SetVisibleLines(int lines) {
    visibleLines_ = lines;
    // updateGeometry makes the layout ask for sizeHint again.
    updateGeometry();
}

int CFilteredEdit::HeightForLines() const {
    const int margins = contentsMargins().top() + contentsMargins().bottom();
    // For example, 4 lines at 17 px spacing, a document margin of 4 and 1 px margins give 68 + 8 +
    // 2 = 78.
    return visibleLines_ * fontMetrics().lineSpacing() + 2 * static_cast<int>(document()->documentMargin()) + margins;
}

QSize CFilteredEdit::sizeHint() const { return {QTextEdit::sizeHint().width(), HeightForLines()}; }

QSize CFilteredEdit::minimumSizeHint() const { return {QTextEdit::minimumSizeHint().width(), HeightForLines()}; }

void CFilteredEdit::Check() {
    const QString text = toPlainText();
    // Skips the work when textChanged fires but the plain text is the same as last checked.
    if (text == checkedText_) return;
    checkedText_ = text;
    QTextCharFormat marked;
    marked.setBackground(QColor(kInvalidCharacterBackground));
    QList<ExtraSelection> selections;
    for (std::size_t position : InvalidCharacterPositions(rules_, text.toStdWString())) {
        QTextCursor cursor(document());
        // Each mark covers one character: the anchor sits at the position and the cursor one past
        // it.
        cursor.setPosition(static_cast<int>(position));
        cursor.setPosition(static_cast<int>(position) + 1, QTextCursor::KeepAnchor);
        selections.append({cursor, marked});
    }
    setExtraSelections(selections);
}

// Any source that carries text is accepted; its formatting is dropped on insert.
bool CFilteredEdit::canInsertFromMimeData(const QMimeData* source) const { return source->hasText(); }

void CFilteredEdit::insertFromMimeData(const QMimeData* source) {
    if (!source->hasText()) return;
    // Only the plain text of the source is inserted.
    textCursor().insertText(source->text());
    ensureCursorVisible();
}

QMenu* CFilteredEdit::CreateEditMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    // Each action's enabled state is fixed when the menu is built.
    const auto add = [&](const QString& text, QKeySequence::StandardKey key, void (QTextEdit::*slot)(), bool can) {
        QAction* action = menu->addAction(text);
        action->setShortcut(key);
        action->setEnabled(can);
        connect(action, &QAction::triggered, this, slot);
    };
    const bool selection = textCursor().hasSelection();
    add(tr("Cu&t"), QKeySequence::Cut, &QTextEdit::cut, selection && !isReadOnly());
    add(tr("&Copy"), QKeySequence::Copy, &QTextEdit::copy, selection);
    add(tr("&Paste"), QKeySequence::Paste, &QTextEdit::paste, canPaste());
    menu->addSeparator();
    add(tr("Select &All"), QKeySequence::SelectAll, &QTextEdit::selectAll, !document()->isEmpty());
    return menu;
}

void CFilteredEdit::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = CreateEditMenu(this);
    // The menu deletes itself once closed; popup does not block.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

}  // namespace hbt
