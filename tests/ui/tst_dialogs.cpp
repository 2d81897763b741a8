// The message boxes as the operator answers them: a question is answered Yes
// only on purpose; Enter, Escape and the program ending all answer No.

#include "platform/core/Dialogs.h"
#include "platform/core/Termination.h"
#include "support/TestMain.h"
#include "ui/WidgetDialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

using namespace blx;

namespace {

// Acts on the box once it is up; returns through the box's own loop.
void WhenShown(const std::function<void(QMessageBox*)>& act) {
    // Polling is needed because MessageDlg blocks until the box closes, so the action has to be
    // set up before that call and run from the box's own event loop. The timer is on the heap
    // because it outlives this function.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Stopping first keeps a later tick from acting twice, and deleteLater is used because the
        // timer is still emitting the signal handled here.
        poll->stop();
        poll->deleteLater();
        act(box);
    });
    poll->start(10);
}

} // namespace

class TestDialogs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { SetMessageBoxImplementation(WidgetMessageBox); }

    void answers_data() {
        QTest::addColumn<int>("buttons");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("answer");
        const int ok = int(TMsgDlgButtons::mbOK), yesNo = int(TMsgDlgButtons::mbYesNo);
        QTest::newRow("OK box, Enter") << ok << "enter" << mrOk;
        QTest::newRow("question, Yes clicked") << yesNo << "yes" << mrYes;
        QTest::newRow("question, No clicked") << yesNo << "no" << mrNo;
        QTest::newRow("question, Enter (the default)") << yesNo << "enter" << mrNo;
        QTest::newRow("question, Escape") << yesNo << "escape" << mrNo;
    }
    void answers() {
        QFETCH(int, buttons);
        QFETCH(QString, action);
        QFETCH(int, answer);
        QStringList shownButtons;
        // The lambda may hold references to locals: it runs while MessageDlg below is still
        // waiting, before this function goes on.
        WhenShown([&](QMessageBox* box) {
            // Captions can carry a mnemonic mark, so "&Yes" is compared as "Yes"; text() returns a
            // copy, and the button keeps its own caption.
            for (QAbstractButton* b : box->buttons())
                shownButtons << b->text().remove(QLatin1Char('&'));
            if (action == QLatin1String("yes"))
                box->button(QMessageBox::Yes)->click();
            else if (action == QLatin1String("no"))
                box->button(QMessageBox::No)->click();
            else
                QTest::keyClick(box,
                                action == QLatin1String("enter") ? Qt::Key_Return : Qt::Key_Escape);
        });
        QCOMPARE(MessageDlg(QStringLiteral("Reset the counters?"), TMsgDlgType::mtConfirmation,
                            TMsgDlgButtons(buttons)),
                 answer);
        // Button order depends on the platform style, so the captions are sorted before the
        // comparison: "No" comes before "Yes".
        shownButtons.sort();
        const QStringList expected = buttons == int(TMsgDlgButtons::mbYesNo)
                                         ? QStringList{QStringLiteral("No"), QStringLiteral("Yes")}
                                         : QStringList{QStringLiteral("OK")};
        QCOMPARE(shownButtons, expected);
    }

    // Last: the mark cannot be taken back.
    void terminatingAnswersNoWithoutAsking() {
        int asked = 0;
        // This handler takes the place of the real box and would answer Yes to everything, so a
        // different answer must come from MessageDlg itself.
        ScopedMessageBoxHandler handler([&asked](const TMessageBoxRequest&) {
            ++asked;
            return mrYes;
        });
        QCOMPARE(MessageDlg(QStringLiteral("Sure?"), TMsgDlgType::mtConfirmation,
                            TMsgDlgButtons::mbYesNo),
                 mrYes);
        MarkTerminating();
        QCOMPARE(MessageDlg(QStringLiteral("Sure?"), TMsgDlgType::mtConfirmation,
                            TMsgDlgButtons::mbYesNo),
                 mrNo);
        // The mark also cuts short a plain note, which yields mrOk rather than mrNo. The count
        // stays at 1 because only the question before the mark reached the handler.
        QCOMPARE(MessageDlg(QStringLiteral("Note"), TMsgDlgType::mtInformation), mrOk);
        QCOMPARE(asked, 1);
    }
};

BLX_TEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
