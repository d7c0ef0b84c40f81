/*
 * Builds a modal message box with an icon, plain word-wrapped text, a check box and two buttons,
 * and turns the chosen button into one of the kAnswer codes that exec() returns. Both buttons, and
 * for OK/Cancel also Escape, go through Finish. When the box is ticked, Finish records the answer
 * with RememberAnswer under the key made from the title and text, then closes the dialog. With
 * Yes/No the dialog has no other way out: the close button is removed and reject does nothing.
 */
#include "desktop/message_box_ex.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "desktop/pictures.h"
#include "desktop_model/remember_key.h"

namespace hbt {

namespace {

// Maps the content's icon choice to the style's standard message-box pixmap; a value outside the
// three cases falls back to the warning picture.
QStyle::StandardPixmap IconPixmap(MessageBoxIcon icon) {
    switch (icon) {
        case MessageBoxIcon::Error: return QStyle::SP_MessageBoxCritical;
        case MessageBoxIcon::Information: return QStyle::SP_MessageBoxInformation;
        case MessageBoxIcon::Exclamation: return QStyle::SP_MessageBoxWarning;
    }
    return QStyle::SP_MessageBoxWarning;
}

}  // namespace

CMessageBoxExDlg::CMessageBoxExDlg(SettingsStore& store, MessageBoxExContent content, QWidget* parent)
    : QDialog(parent), store_(store), content_(std::move(content)) {
    QApplication::beep();
    setWindowTitle(QString::fromStdWString(content_.title));
    setWindowIcon(WindowIcon());
    auto* icon = new QLabel;
    // The icon is drawn at the style's message-box icon size for this widget, so it matches the
    // size the platform's own message boxes use.
    const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(IconPixmap(content_.icon), nullptr, this).pixmap(side, side));
    icon->setAlignment(Qt::AlignTop);
    auto* text = new QLabel(QString::fromStdWString(content_.text));
    // PlainText keeps markup-like characters in the message from being read as rich text.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setMinimumWidth(320);
    // An empty checkBoxText gives the default wording; any other text replaces it.
    checkBox_ = new QCheckBox(content_.checkBoxText.empty() ? QStringLiteral("Do not show this message again")
                                                            : QString::fromStdWString(content_.checkBoxText));
    auto* buttons = new QDialogButtonBox;
    first_ = buttons->addButton(content_.yesNo ? QStringLiteral("Yes") : QStringLiteral("OK"),
                                QDialogButtonBox::AcceptRole);
    second_ = buttons->addButton(content_.yesNo ? QStringLiteral("No") : QStringLiteral("Cancel"),
                                 QDialogButtonBox::RejectRole);
    first_->setObjectName("first");
    second_->setObjectName("second");
    // secondIsDefault makes No or Cancel the button that Enter presses, and it also gets the first
    // focus.
    QPushButton* preferred = content_.secondIsDefault ? second_ : first_;
    preferred->setDefault(true);
    preferred->setFocus();
    // With Yes and No there is no third way out.
    if (content_.yesNo) setWindowFlag(Qt::WindowCloseButtonHint, false);
    // The yesNo flag picks each button's answer: the first gives kAnswerYes or kAnswerOk, the
    // second gives kAnswerNo or kAnswerCancel.
    connect(first_, &QPushButton::clicked, this, [this] { Finish(content_.yesNo ? kAnswerYes : kAnswerOk); });
    connect(second_, &QPushButton::clicked, this, [this] { Finish(content_.yesNo ? kAnswerNo : kAnswerCancel); });

    auto* body = new QHBoxLayout;
    body->setSpacing(16);
    body->addWidget(icon);
    auto* column = new QVBoxLayout;
    column->addWidget(text);
    column->addSpacing(8);
    column->addWidget(checkBox_);
    body->addLayout(column, 1);
    auto* layout = new QVBoxLayout(this);
    // SetFixedSize holds the dialog at its layout's size hint, so the user cannot resize it and
    // the wrapped text decides its height.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addLayout(body);
    layout->addWidget(buttons);
}

bool CMessageBoxExDlg::Checked() const { return checkBox_->isChecked(); }

// Escape and the title bar's close both arrive here. For OK/Cancel they count as Cancel, which is
// remembered if the box is ticked. For Yes/No nothing happens, so one of the two buttons must be
// pressed.
void CMessageBoxExDlg::reject() {
    if (!content_.yesNo) Finish(kAnswerCancel);
}

void CMessageBoxExDlg::Finish(int answer) {
    // The answer is stored before done() ends exec(), so a caller that reads the remember key
    // right afterwards finds it.
    if (Checked()) RememberAnswer(store_, RememberKey(content_.title, content_.text), answer);
    done(answer);
}

}  // namespace hbt
