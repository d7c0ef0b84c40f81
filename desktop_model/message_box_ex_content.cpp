/*
 * Fills the check-box message box for the update notice, with an information icon, Yes/No buttons
 * and its own check box text.
 */
#include "desktop_model/message_box_ex_content.h"

namespace hbt {

MessageBoxExContent UpdateNotice() {
    MessageBoxExContent content;
    content.title = L"Harbinet Update";
    content.text = L"There is an update for this version of Harbinet.\n\nDo you want to open the download page right now?";
    content.checkBoxText = L"Disable product updates check";
    content.icon = MessageBoxIcon::Information;
    content.yesNo = true;
    return content;
}

}  // namespace hbt
