/*
 * Shows a message box, waits in a local event loop until it is finished, and translates the chosen
 * button into an ID value.
 */
#include "MessageBox.h"

#include <QEventLoop>
#include <QMessageBox>

int MessageBox(QWidget* owner, const QString& text, const QString& caption, TMsgDlgButtons buttons)
{
    const bool yesNo = buttons == MB_YESNO;
    QMessageBox box(QMessageBox::NoIcon, caption, text,
                    yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, owner);
    box.setDefaultButton(yesNo ? QMessageBox::Yes : QMessageBox::Ok);
    box.setEscapeButton(yesNo ? QMessageBox::No : QMessageBox::Ok);
    box.setWindowModality(owner ? Qt::WindowModal : Qt::NonModal);

    // QDialog::exec would make a box without owner modal to the whole application, so the box is
    // shown and waited for separately.
    QEventLoop loop;
    QObject::connect(&box, &QMessageBox::finished, &loop, &QEventLoop::quit);
    box.show();
    loop.exec();

    switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::Ok: return IDOK;
    default: return yesNo ? IDNO : IDOK;
    }
}
