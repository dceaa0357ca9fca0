// The station's history on real databases: an SQLite file, and a PostgreSQL
// server of the test's own. The station's own use of it, spool and several
// stations at once included, is tested end to end with orvik-flash.
#include "history.h"
#include "historyquery.h"
#include "historyrecorder.h"
#include "pgserver.h"
#include "printable.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QtTest>

#include <thread>

Q_DECLARE_METATYPE(HistoryQuery)

namespace {

const char *const Backends[] = { "sqlite", "postgresql" };
const QString Injection = "x'); DROP TABLE devices;--";
const QString Escapes = "ORV\x1b]0;pwned\a\nFAKE";

QJsonValue text(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QJsonObject json(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// One port's record as the station reports it, from "name|usbSerial|result|phase|before|after|reached|reason".
QJsonObject device(const QString &started, int port, const QString &fields)
{
    const QStringList f = fields.split('|');
    QJsonObject device = json(QString(R"({"port": "/dev/ttyUSB%1", "position": 3, "battery": 87, "recovered": false,
                                          "packages": [], "started": "%2", "ended": "%2", "durationMs": 1000})")
                                      .arg(port)
                                      .arg(started));
    // Empty fields are nulls; revisions and the transfer become objects below.
    const char *const keys[] = { "name", "usbSerial", "result", "phase", "before", "after", "transfer", "reason" };
    for (int i = 0; i < 8; ++i)
        device.insert(keys[i], text(f.at(i)));
    for (int i : { 4, 5 }) {
        const QStringList revisions = f.at(i).split('/');
        if (revisions.size() == 3)
            device.insert(keys[i],
                          QJsonObject{ { "hw", revisions.at(0) },
                                       { "fw", text(revisions.at(1)) },
                                       { "sw", text(revisions.at(2)) } });
    }
    if (!f.at(6).isEmpty())
        device.insert("transfer",
                      json(QString(R"({"reached": %1, "total": 366, "bytesSent": %2, "ms": %3})")
                                   .arg(f.at(6).toInt())
                                   .arg(512 * f.at(6).toInt())
                                   .arg(40 * f.at(6).toInt())));
    return device;
}

// Two runs at two stations, each a report and its devices; ORV-0002 failed at
// the first and was updated at the second.
QList<QPair<QJsonObject, QList<QJsonObject>>> fixture()
{
    const QString old = "7315/10.0.0/1.4.0";
    const QString current = "7315/11.0.0/1.5.3";
    const QList<QStringList> runs{
        { "line-1", "2024-03-01T08:00:0%1.000Z", "ORV-0001|FT01|updated||" + old + "|" + current + "|365|",
          "ORV-0002|FT02|failed|transfer|" + old + "||150|", Injection + "||up-to-date||" + current + "|||" },
        { "line-2", "2024-03-05T09:00:0%1.000Z", "ORV-0002|FT02|updated||" + old + "|" + current + "|365|",
          Escapes + "||refused|identify|7314//|||hardware revision \"7314\"; this station serves 7315 only",
          "ORV-0003|FT03|failed|identify|" + old + "|||no answer to the battery request within 3000 ms" },
    };
    QList<QPair<QJsonObject, QList<QJsonObject>>> made;
    for (const QStringList &run : runs) {
        made.append({ json(QString(R"({"version": "1.5.3.0", "station": "%1", "operator": "ana",
                                       "settings": {"replyTimeoutMs": 3000}, "packages": [{"name": "app.zip"}],
                                       "started": "%2", "ended": "%3", "exitStatus": 1})")
                                   .arg(run.at(0), run.at(1).arg(0), run.at(1).arg(9))),
                      {} });
        for (int port = 0; port < 3; ++port)
            made.last().second << device(run.at(1).arg(port + 1), port, run.at(port + 2));
    }
    return made;
}

bool exec(const History &history, const QString &sql)
{
    QSqlQuery query(history.connection());
    return query.exec(sql);
}

} // namespace

class HistoryTest : public QObject
{
    Q_OBJECT

private slots:
    // Here rather than in members: listing the functions or rows makes no folders.
    void initTestCase()
    {
        server = std::make_unique<PgServer>();
        shared = std::make_unique<QTemporaryDir>();
    }
    void init()
    {
        scratch = std::make_unique<QTemporaryDir>();
        qputenv("XDG_DATA_HOME", QFile::encodeName(scratch->path()));
        qputenv("PGPASSWORD", PgServer::Password);
    }
    void queryIsAnswered_data();
    void queryIsAnswered();
    void openIsRefused_data();
    void openIsRefused();
    void schemaIsBroughtUpToDateByFourAtOnce_data();
    void schemaIsBroughtUpToDateByFourAtOnce();
    void deviceTextIsEscaped_data();
    void deviceTextIsEscaped();

private:
    // A new empty SQLite file or PostgreSQL database.
    bool fresh(const QString &backend, QString *target)
    {
        QString error;
        if (backend == "sqlite")
            *target = scratch->filePath(QString("history%1.sqlite").arg(++files));
        else if (!server->start(&error) || (*target = server->createDatabase(&error)).isEmpty())
            qWarning("%s", qPrintable(error));
        return !target->isEmpty();
    }
    // The fixture, recorded as the station does: off its thread, each run's tally checked.
    bool record(const QString &target)
    {
        HistoryRecorder recorder;
        QString error;
        bool complete = recorder.open(target, &error);
        for (const auto &run : fixture()) {
            recorder.beginRun(run.first);
            for (const QJsonObject &device : run.second)
                recorder.recordDevice(device);
            const HistoryTally tally = recorder.endRun(run.first);
            complete = complete && tally.written == run.second.size() + 2 && tally.spooled + tally.lost == 0;
        }
        return complete;
    }
    // The fixture recorded once per backend, for the rows that only read it.
    bool recorded(const QString &backend, QString *target)
    {
        if (!fixtures.contains(backend)) {
            *target = shared->filePath("history.sqlite");
            if ((backend != "sqlite" && !fresh(backend, target)) || !record(*target))
                return false;
            fixtures.insert(backend, *target);
        }
        *target = fixtures.value(backend);
        return true;
    }

    std::unique_ptr<PgServer> server; // started by the first row that needs it
    std::unique_ptr<QTemporaryDir> shared;
    QHash<QString, QString> fixtures;
    std::unique_ptr<QTemporaryDir> scratch;
    int files = 0;
};

void HistoryTest::queryIsAnswered_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<HistoryQuery>("query"); // on the recorded fixture, unless it names a database
    QTest::addColumn<QString>("output"); // or the error; format "names": name@station of the JSON answer
    const auto ask = [](const QString &format, const QString &device, const QString &serial, const QString &result,
                        const QString &since = "", bool summary = false) {
        return HistoryQuery{ "", device, serial, result, since, format, summary };
    };
    for (const QString backend : Backends) {
        const auto row = [&](const char *name, const HistoryQuery &query, const QString &output) {
            QTest::addRow("%s: %s", qPrintable(backend), name) << backend << query << output;
        };
        row("everything, newest first", ask("names", "", "", ""),
            "ORV-0003@line-2, " + Escapes + "@line-2, ORV-0002@line-2, " + Injection
                    + "@line-1, ORV-0002@line-1, ORV-0001@line-1");
        row("by a name made to inject SQL", ask("names", Injection, "", ""), Injection + "@line-1");
        row("by USB serial", ask("names", "", "FT01", ""), "ORV-0001@line-1");
        row("by result", ask("names", "", "", "failed"), "ORV-0003@line-2, ORV-0002@line-1");
        row("since a day", ask("names", "", "", "", "2024-03-03"),
            "ORV-0003@line-2, " + Escapes + "@line-2, ORV-0002@line-2");
        row("name and result", ask("names", "ORV-0002", "", "updated"), "ORV-0002@line-2");
        row("table, device text escaped", ask("table", "", "", "", "2024-03-04"),
            "started                   station  port          name                         usbSerial  before"
            "             after              result   reached  reason\n"
            "2024-03-05T09:00:03.000Z  line-2   /dev/ttyUSB2  ORV-0003                     FT03       "
            "7315/10.0.0/1.4.0  -                  failed   -        no answer to the battery request "
            "within 3000 ms\n"
            "2024-03-05T09:00:02.000Z  line-2   /dev/ttyUSB1  ORV\\x1B]0;pwned\\x07\\x0AFAKE  -          "
            "7314//             -                  refused  -        hardware revision \"7314\"; this "
            "station serves 7315 only\n"
            "2024-03-05T09:00:01.000Z  line-2   /dev/ttyUSB0  ORV-0002                     FT02       "
            "7315/10.0.0/1.4.0  7315/11.0.0/1.5.3  updated  365/366  -\n");
        row("CSV, quoted where needed", ask("csv", "", "", "refused"),
            "run,station,operator,port,usbSerial,name,position,before.hw,before.fw,before.sw,after.hw,after.fw,"
            "after.sw,battery,recovered,transfer.reached,transfer.total,transfer.bytesSent,transfer.ms,result,"
            "reason,phase,started,ended,durationMs\r\n"
            "%run,line-2,ana,/dev/ttyUSB1,,\"ORV\x1b]0;pwned\a\nFAKE\",3,7314,,,,,,87,false,,,,,refused,"
            "\"hardware revision \"\"7314\"\"; this station serves 7315 only\",identify,"
            "2024-03-05T09:00:02.000Z,2024-03-05T09:00:02.000Z,1000\r\n");
        row("table of nothing", ask("table", "", "", "interrupted"), "no matching device records\n");
        row("summary table", ask("table", "", "", "", "", true),
            "result        records\n  failed      2\n  updated     2\n  refused     1\n  up-to-date  1\n"
            "firmware      units\n  11.0.0      3\n  10.0.0      1\n  unknown     1\n"
            "software      units\n  1.5.3       3\n  1.4.0       1\n  unknown     1\n");
        row("summary CSV of one result", ask("csv", "", "", "updated", "", true),
            "group,value,count\r\nresult,updated,2\r\nfirmware,11.0.0,2\r\nsoftware,1.5.3,2\r\n");
        row("summary JSON of nothing", ask("json", "", "", "interrupted", "", true),
            "{\n    \"firmware\": [\n    ],\n    \"results\": [\n    ],\n    \"software\": [\n    ]\n}\n");
    }
    HistoryQuery missing = ask("table", "", "", "");
    missing.db = "%scratch/none.sqlite";
    QTest::addRow("a date that is not one") << "sqlite" << ask("table", "", "", "", "2024-02-30")
                                            << "--since: expected a date YYYY-MM-DD, got \"2024-02-30\"";
    QTest::addRow("a file that is not there")
            << "sqlite" << missing << "cannot open history %scratch/none.sqlite: no such file";
}

void HistoryTest::queryIsAnswered()
{
    QFETCH(QString, backend);
    QFETCH(HistoryQuery, query);
    QFETCH(QString, output);
    QString target;
    QVERIFY(recorded(backend, &target));
    query.db = query.db.isEmpty() ? target : query.db.replace("%scratch", scratch->path());
    const bool names = query.format == "names";
    if (names)
        query.format = "json";
    QByteArray got;
    QString error;
    QString answer = queryHistory(query, &got, &error) ? QString::fromUtf8(got) : error;
    if (names && error.isEmpty()) {
        QStringList found;
        for (const QJsonValue &device : QJsonDocument::fromJson(got).array())
            found << device["name"].toString() + "@" + device["station"].toString();
        answer = found.join(", ");
    }
    QCOMPARE(answer, output.replace("%scratch", scratch->path()).replace("%run", got.mid(got.indexOf("\r\n") + 2, 36)));
}

void HistoryTest::openIsRefused_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("target"); // empty: a fresh database of a newer schema; %scratch: the folder
    QTest::addColumn<QString>("reason");
    const auto row = [](const char *backend, const char *name, const QString &target, const QString &reason) {
        QTest::addRow("%s: %s", backend, name) << backend << target << reason;
    };
    const QString newer = "its schema version 3 is newer than this orvik-flash knows (2): use a newer orvik-flash";
    row("sqlite", "the default folder cannot be made", "%default", "cannot create folder %scratch/text/orvik-flash");
    row("sqlite", "a folder", "%scratch", "is a folder");
    row("sqlite", "not a database", "%scratch/text", "file is not a database");
    row("sqlite", "a newer schema", "", newer);
    row("postgresql", "a newer schema", "", newer);
    row("postgresql", "no server in the socket folder", "postgresql://orvik@/history?host=%scratch",
        "connection to server on socket \"%scratch/.s.PGSQL.5432\" failed: No such file or directory Is the server "
        "running locally and accepting connections on that socket?");
    row("postgresql", "a port out of range", "postgresql://orvik@localhost:65536/history", "bad port \"65536\"");
    row("postgresql", "a password in the URL", "postgresql://orvik:secret@localhost/history",
        "a password in the URL is refused: give it in PGPASSWORD or ~/.pgpass");
}

void HistoryTest::openIsRefused()
{
    QFETCH(QString, backend);
    QFETCH(QString, target);
    QFETCH(QString, reason);
    QFile text(scratch->filePath("text"));
    QVERIFY(text.open(QIODevice::WriteOnly) && text.write("not a database, not empty either\n") > 0);
    text.close();
    QString error;
    if (target.isEmpty()) {
        QVERIFY(fresh(backend, &target));
        History older;
        QVERIFY2(older.open(target, &error), qPrintable(error));
        QVERIFY(exec(older, "UPDATE schema_version SET version = 3"));
    }
    if (target == "%default")
        qputenv("XDG_DATA_HOME", QFile::encodeName(text.fileName()));
    target.replace("%scratch", scratch->path());
    History history;
    QVERIFY(!history.open(target == "%default" ? "" : target, &error));
    target.replace("%default", History::defaultPath());
    QCOMPARE(error, QString("cannot open history %1: %2").arg(target, reason.replace("%scratch", scratch->path())));
}

// Four stations open a new database, or one of version 1 with records, at once.
void HistoryTest::schemaIsBroughtUpToDateByFourAtOnce_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("version"); // of the database before
    for (const QString backend : Backends) {
        QTest::addRow("%s: none", qPrintable(backend)) << backend << 0;
        QTest::addRow("%s: version 1, with records", qPrintable(backend)) << backend << 1;
    }
}

void HistoryTest::schemaIsBroughtUpToDateByFourAtOnce()
{
    QFETCH(QString, backend);
    QFETCH(int, version);
    const QStringList indexes{ "devices_by_name", "devices_by_serial", "devices_by_result", "devices_by_started" };
    QString target;
    QString error;
    QVERIFY(fresh(backend, &target));
    if (version == 1) {
        QVERIFY(record(target));
        History older;
        QVERIFY2(older.open(target, &error), qPrintable(error));
        for (const QString &index : indexes)
            QVERIFY(exec(older, "DROP INDEX " + index));
        QVERIFY(exec(older, "UPDATE schema_version SET version = 1"));
    }
    QStringList errors;
    QMutex lock;
    std::vector<std::thread> stations;
    for (int i = 0; i < 4; ++i) {
        stations.emplace_back([&] {
            History history;
            QString failure;
            if (!history.open(target, &failure)) {
                const QMutexLocker locked(&lock);
                errors << failure;
            }
        });
    }
    for (std::thread &station : stations)
        station.join();
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));

    History history;
    QVERIFY2(history.open(target, &error), qPrintable(error));
    QSqlQuery versions(history.connection());
    QVERIFY(versions.exec("SELECT version FROM schema_version") && versions.next());
    QCOMPARE(versions.value(0).toInt(), History::SchemaVersion);
    QVERIFY(!versions.next());
    for (const QString &index : indexes)
        QVERIFY2(exec(history, "DROP INDEX " + index), qPrintable(index));
    QCOMPARE(history.devices(HistoryFilter(), &error).size(), version == 1 ? 6 : 0);
}

void HistoryTest::deviceTextIsEscaped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::addRow("a terminal retitled and cleared") << "ORV\x1b]0;pwned\a\x1b[2J"
                                                     << "ORV\\x1B]0;pwned\\x07\\x1B[2J";
    QTest::addRow("a line forged") << "ORV-0001\nFAKE\r"
                                   << "ORV-0001\\x0AFAKE\\x0D";
    QTest::addRow("DEL and C1 controls") << "\x7f\u0085\u009b"
                                         << "\\x7F\\x85\\x9B";
    QTest::addRow("direction override, line separator") << "\u202e1000\u2028"
                                                        << "\\u202E1000\\u2028";
    QTest::addRow("a backslash forging an escape") << "\\x1B"
                                                   << "\\\\x1B";
    QTest::addRow("other text as it is") << "ORV-0412 Zürich 東京"
                                         << "ORV-0412 Zürich 東京";
}

void HistoryTest::deviceTextIsEscaped()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(printable(text), shown);
}

QTEST_GUILESS_MAIN(HistoryTest)
#include "tst_history.moc"
