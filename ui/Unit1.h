#pragma once

#include "Controls.h"
#include "Form.h"
#include "FormLoader.h"
#include "MediaPlayer.h"

// The main window. Its controls, menus and event bindings come from its
// definition; the handlers below are all of the program's logic.
class TForm1 : public TForm {
    Q_OBJECT
public:
    // Throws Exception when `definition` cannot be applied whole.
    explicit TForm1(const QString& definition = QStringLiteral(":/melodin/Unit1.json"));

    TCheckBox* CheckBox1 = nullptr;
    TTrackBar* TrackBar1 = nullptr;
    TStatusBar* StatusBar1 = nullptr;
    TMediaPlayer* MediaPlayer1 = nullptr;
    TMainMenu* MainMenu1 = nullptr;
    TOpenDialog* OpenDialog1 = nullptr;
    TTimer* Timer1 = nullptr;
    TMainMenu* MainMenu2 = nullptr;

    void English1Click(TObject* Sender);
    void MenuItem12Click(TObject* Sender);
    void N2Click(TObject* Sender);
    void N4Click(TObject* Sender);
    void N12Click(TObject* Sender);
    void Timer1Timer(TObject* Sender);
    void FormCreate(TObject* Sender);
    void MenuItem15Click(TObject* Sender);
    void MenuItem4Click(TObject* Sender);
    void N6Click(TObject* Sender);
    void N7Click(TObject* Sender);

private:
    FormHandlers handlers();
    QString fileNameLabel() const;
};

extern TForm1* Form1;
