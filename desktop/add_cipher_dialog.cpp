/*
 * On OK, parses the text field into one cipher suite code. A parse error is shown and keeps the
 * dialog open.
 */
#include "desktop/add_cipher_dialog.h"

#include <QMessageBox>

#include "desktop_model/cipher_code_entry.h"
#include "ui_add_cipher_dialog.h"

namespace hbt {

CAddCipherDlg::CAddCipherDlg(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::AddCipherDialog>()) {
    ui_->setupUi(this);
}

CAddCipherDlg::~CAddCipherDlg() = default;

void CAddCipherDlg::accept() {
    const auto read = ReadCipherSuiteCode(ui_->code->text().toStdWString());
    // ReadCipherSuiteCode answers either a message or the code. Returning before QDialog::accept
    // leaves the dialog open so the text can be corrected.
    if (const auto* message = std::get_if<std::wstring>(&read)) {
        QMessageBox::warning(this, windowTitle(), QString::fromStdWString(*message));
        return;
    }
    // Code() reads this once exec has returned Accepted.
    code_ = std::get<uint16_t>(read);
    QDialog::accept();
}

}  // namespace hbt
