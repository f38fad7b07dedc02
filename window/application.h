#pragma once

#include <QApplication>

class QSocketNotifier;

// The application object: the program's title and icon, the one place where an error that
// escapes an event handler is caught and shown, and the orderly end on a termination signal.
class Application : public QApplication
{
    Q_OBJECT

public:
    Application(int &argc, char **argv);
    ~Application() override;

    bool notify(QObject *receiver, QEvent *event) override;

    // The modal error box: the application's title as caption, the message with its full
    // stop, one OK button, centred on the screen.
    static void showError(const QString &message);

private:
    void watchTerminationSignals();

    QSocketNotifier *m_signalNotifier = nullptr;
};
