#include "errortext.h"
#include "showcommand.h"

#include <QTest>

#include <string>
#include <vector>

// The pieces of start-up and error display that need no window.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void showCommand_data();
    void showCommand();
    void errorText_data();
    void errorText();
};

void TestStartup::showCommand_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QStringList>("kept");

    QTest::newRow("none") << QStringList{} << int(ShowCommand::Normal) << QStringList{};
    QTest::newRow("iconic") << QStringList{"-iconic"} << int(ShowCommand::Minimized)
                            << QStringList{};
    QTest::newRow("maximized") << QStringList{"-maximized"} << int(ShowCommand::Maximized)
                               << QStringList{};
    QTest::newRow("qt-arguments-kept")
        << QStringList{"-platform", "offscreen", "-iconic", "stray"} << int(ShowCommand::Minimized)
        << QStringList{"-platform", "offscreen", "stray"};
    QTest::newRow("last-wins") << QStringList{"-iconic", "-maximized"}
                               << int(ShowCommand::Maximized) << QStringList{};
    QTest::newRow("lookalike-kept")
        << QStringList{"--iconic", "-iconicx"} << int(ShowCommand::Normal)
        << QStringList{"--iconic", "-iconicx"};
}

void TestStartup::showCommand()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, expected);
    QFETCH(QStringList, kept);

    std::vector<std::string> storage{"tabbito"};
    for (const QString &argument : arguments)
        storage.push_back(argument.toStdString());
    std::vector<char *> argv;
    for (std::string &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = int(storage.size());

    QCOMPARE(int(takeShowCommand(argc, argv.data())), expected);
    QStringList rest;
    for (int i = 1; i < argc; ++i)
        rest << QString::fromLocal8Bit(argv[i]);
    QCOMPARE(rest, kept);
    QCOMPARE(argv[argc], nullptr);
}

void TestStartup::errorText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");

    QTest::newRow("letter") << "File access denied"
                            << "File access denied.";
    QTest::newRow("digit") << "I/O error 28"
                           << "I/O error 28.";
    QTest::newRow("colon") << "Failed:"
                           << "Failed:.";
    QTest::newRow("question") << "Why?"
                              << "Why?.";
    QTest::newRow("full-stop") << "Done."
                               << "Done.";
    QTest::newRow("exclamation") << "Stop!"
                                 << "Stop!";
    QTest::newRow("parenthesis") << "Oops (again)"
                                 << "Oops (again)";
    QTest::newRow("comma") << "and,"
                           << "and,";
    QTest::newRow("blank") << "trailing "
                           << "trailing ";
    QTest::newRow("empty") << ""
                           << "";
}

void TestStartup::errorText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(errorBoxText(message), shown);
}

QTEST_APPLESS_MAIN(TestStartup)
#include "tst_startup.moc"
