#pragma once

#include <QString>

class QWidget;

enum TMsgDlgButtons { MB_OK, MB_YESNO };
enum TModalResult { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

// A plain message box with no icon. With no owner it blocks only its caller:
// other windows stay usable while it is open. Returns the button chosen;
// closing the box counts as No (or OK).
int MessageBox(QWidget* owner, const QString& text, const QString& caption, TMsgDlgButtons buttons);
