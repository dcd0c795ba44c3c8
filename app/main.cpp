/*
 * Creates the form and runs the event loop, showing exceptions that reach this level in an error
 * box.
 */
#include "Application.h"
#include "Unit1.h"

int main(int, char**)
{
    TApplication application;
    try {
        Application->Initialize();
        Application->SetTitle(QStringLiteral("Мелодин"));
        Application->CreateForm(Form1);
        Application->Run();
    } catch (const Exception& e) {
        Application->ShowException(e);
    } catch (...) {
        // Rethrown as an Exception without text, since ShowException takes no other type.
        try {
            throw Exception(QString());
        } catch (const Exception& e) {
            Application->ShowException(e);
        }
    }
    return 0;
}
