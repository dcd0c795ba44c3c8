#pragma once

#include "Controls.h"
#include "MediaPlayer.h"

// The main window. Its controls, menus and event bindings come from its
// definition resource; the handlers below are all of the program's logic.
class TForm1 : public TForm {
    Q_OBJECT
public:
    TForm1();

    TCheckBox* CheckBox1;
    TTrackBar* TrackBar1;
    TStatusBar* StatusBar1;
    TMediaPlayer* MediaPlayer1;
    TMainMenu* MainMenu1;
    TOpenDialog* OpenDialog1;
    TTimer* Timer1;
    TMainMenu* MainMenu2;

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
    static Handlers handlers(TForm1* self);
    QString fileNameLabel() const;
};

extern TForm1* Form1;
