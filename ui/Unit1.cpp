/*
 * Runs the main window of a small media player: opening a file, playing and stopping it, showing
 * its position, and switching the interface between Russian and English. The constructor loads the
 * form with a table of named handlers, then looks up the controls those handlers work on. Opening
 * a file sets the track bar's maximum from the media length, and the timer handler reads that
 * maximum to decide whether to poll the player. The active menu doubles as the record of the
 * current language.
 */
#include "Unit1.h"

#include "MessageBox.h"

TForm1* Form1 = nullptr;

namespace {

const QString kRuCheckBox = QStringLiteral("Проигрывать файл после открытия");
const QString kRuFileName = QStringLiteral("Имя файла");
const QString kRuCaption = QStringLiteral("Мелодин 0.1");
const QString kEnCheckBox = QStringLiteral("Play fie after opening");
const QString kEnFileName = QStringLiteral("File Name");
const QString kEnCaption = QStringLiteral("Melodin 0.1");

} // namespace

FormHandlers TForm1::handlers()
{
    // Wraps a member function in a callable that captures this, so the table must not be called
    // after the form is destroyed.
    auto bind = [this](void (TForm1::*method)(TObject*)) {
        return [this, method](TObject* sender) { (this->*method)(sender); };
    };
    return {
        {QStringLiteral("English1Click"), bind(&TForm1::English1Click)},
        {QStringLiteral("MenuItem12Click"), bind(&TForm1::MenuItem12Click)},
        {QStringLiteral("N2Click"), bind(&TForm1::N2Click)},
        {QStringLiteral("N4Click"), bind(&TForm1::N4Click)},
        {QStringLiteral("N12Click"), bind(&TForm1::N12Click)},
        {QStringLiteral("Timer1Timer"), bind(&TForm1::Timer1Timer)},
        {QStringLiteral("FormCreate"), bind(&TForm1::FormCreate)},
        {QStringLiteral("MenuItem15Click"), bind(&TForm1::MenuItem15Click)},
        {QStringLiteral("MenuItem4Click"), bind(&TForm1::MenuItem4Click)},
        {QStringLiteral("N6Click"), bind(&TForm1::N6Click)},
        {QStringLiteral("N7Click"), bind(&TForm1::N7Click)},
    };
}

TForm1::TForm1(const QString& definition)
{
    // Loading comes first because the lookups below search for components by name, and the two
    // callbacks set afterwards use the pointers they return.
    LoadForm(*this, definition, handlers());
    CheckBox1 = FindComponent<TCheckBox>(QStringLiteral("CheckBox1"));
    TrackBar1 = FindComponent<TTrackBar>(QStringLiteral("TrackBar1"));
    StatusBar1 = FindComponent<TStatusBar>(QStringLiteral("StatusBar1"));
    MediaPlayer1 = FindComponent<TMediaPlayer>(QStringLiteral("MediaPlayer1"));
    MainMenu1 = FindComponent<TMainMenu>(QStringLiteral("MainMenu1"));
    OpenDialog1 = FindComponent<TOpenDialog>(QStringLiteral("OpenDialog1"));
    Timer1 = FindComponent<TTimer>(QStringLiteral("Timer1"));
    MainMenu2 = FindComponent<TMainMenu>(QStringLiteral("MainMenu2"));
    // The media engine starts when the person sets out to open a file, not
    // with the window: a player left idle holds no engine, and a second in
    // the dialog is plenty for it to warm up.
    OpenDialog1->SetOnShow([this](TObject*) { MediaPlayer1->Prepare(); });
    // A file dropped on the window is opened as if it had been chosen in
    // the Open dialog.
    SetOnDropFile([this](const QString& path) {
        // The answer has to be queued before the call, since N2Click runs Execute at once and
        // takes the path from the dialog.
        OpenDialog1->AnswerNextWith(path);
        N2Click(OpenDialog1);
    });
}

void TForm1::FormCreate(TObject*)
{
    TrackBar1->SetMax(0);
}

QString TForm1::fileNameLabel() const
{
    // Any menu other than MainMenu2 counts as Russian, including none at all.
    return Menu() == MainMenu2 ? kEnFileName : kRuFileName;
}

void TForm1::N2Click(TObject*)
{
    if (OpenDialog1->Execute()) {
        MediaPlayer1->SetFileName(OpenDialog1->FileName());
        try {
            MediaPlayer1->Open();
        } catch (const EMCIDeviceError&) {
            // Nothing is open any more: stop naming the previous file.
            StatusBar1->Panels()->Items(0)->SetText(fileNameLabel());
            // A zero maximum also makes Timer1Timer return early, so it stops asking the player
            // for a position. The rethrow then skips both playback and the updates at the end.
            TrackBar1->SetMax(0);
            throw;
        }
        if (CheckBox1->Checked())
            MediaPlayer1->Play();
    } else if (!MediaPlayer1->IsOpen()) {
        // A plain cancel with nothing open changes nothing.
        return;
    }
    StatusBar1->Panels()->Items(0)->SetText(OpenDialog1->FileName());
    // A nonzero length is what lets Timer1Timer move the slider: with a length of 5000 it starts
    // copying positions, with 0 it stays idle.
    TrackBar1->SetMax(MediaPlayer1->Length());
}

void TForm1::N6Click(TObject*)
{
    MediaPlayer1->Play();
}

void TForm1::N7Click(TObject*)
{
    MediaPlayer1->Stop();
}

void TForm1::Timer1Timer(TObject*)
{
    // Zero is the state set by FormCreate and by a failed open.
    if (TrackBar1->Max() == 0)
        return;
    TrackBar1->SetPosition(MediaPlayer1->Position());
}

void TForm1::English1Click(TObject*)
{
    // Goes through the global Form1, not this, so Form1 must be assigned before a language handler
    // runs. Setting the menu also changes what fileNameLabel returns from then on.
    Form1->SetMenu(MainMenu2);
    CheckBox1->SetCaption(kEnCheckBox);
    StatusBar1->Panels()->Items(0)->SetText(kEnFileName);
    Form1->SetCaption(kEnCaption);
}

void TForm1::MenuItem12Click(TObject*)
{
    Form1->SetMenu(MainMenu1);
    CheckBox1->SetCaption(kRuCheckBox);
    StatusBar1->Panels()->Items(0)->SetText(kRuFileName);
    Form1->SetCaption(kRuCaption);
}

void TForm1::N4Click(TObject*)
{
    // Only an explicit yes closes the window; any other result leaves it open.
    if (MessageBox(nullptr, QStringLiteral("Действительно хотите выйти?"), QStringLiteral("Выход"),
                   MB_YESNO)
        == IDYES)
        Close();
}

void TForm1::MenuItem4Click(TObject*)
{
    if (MessageBox(nullptr, QStringLiteral("Do you want to go out?"), QStringLiteral("Exit"), MB_YESNO)
        == IDYES)
        Close();
}

void TForm1::N12Click(TObject*)
{
    MessageBox(nullptr, QStringLiteral("Это простой Мелодин! "),
               QStringLiteral("Информация о программе Мелодин 0.1"), MB_OK);
}

void TForm1::MenuItem15Click(TObject*)
{
    MessageBox(nullptr, QStringLiteral("It's a simple Melodin! "),
               QStringLiteral("Information about program 'Melodin 0.1'"), MB_OK);
}
