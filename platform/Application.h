#pragma once

#include "Events.h"

#include <QString>

#include <memory>
#include <vector>

class QApplication;
class TForm;

// The one application object. Owns the Qt application (unless one exists
// already, as in tests) and every form created through CreateForm. While it
// lives, ReportException shows errors in its error box.
class TApplication {
public:
    TApplication();
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    void Initialize();
    const QString& Title() const { return title_; }
    void SetTitle(const QString& title) { title_ = title; }

    // Builds the form, stores it in `reference`, then runs its creation
    // handler. The first form created becomes the main form.
    template <class F>
    void CreateForm(F*& reference)
    {
        auto form = std::make_unique<F>();
        reference = form.get();
        adopt(std::move(form));
        runCreateHandler(reference);
    }

    // Shows the main form and runs the event loop until the main form closes.
    void Run();
    TForm* MainForm() const { return mainForm_; }

    // The error box: the message (with the full-stop rule), the title as
    // caption, a stop icon and OK; modal to the application.
    void ShowException(const Exception& e);

private:
    void adopt(std::unique_ptr<TForm> form);
    static void runCreateHandler(TForm* form);

    std::unique_ptr<QApplication> ownApp_;
    std::vector<std::unique_ptr<TForm>> forms_;
    TForm* mainForm_ = nullptr;
    QString title_;
};

extern TApplication* Application;

// The text an error box shows for `message`: a full stop is added when the
// last character's code is above that of '.'.
QString ErrorBoxText(const QString& message);
