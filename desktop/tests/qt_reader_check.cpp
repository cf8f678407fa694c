// Reads the fixture archives through QImageReader, as a Qt image viewer does,
// with the tqv plugin found on QT_PLUGIN_PATH:
//   - the format is found by content (no file name, no format given) and by
//     the .tqv suffix; the MIME type image/x-tqv is listed;
//   - imageCount() and every image, reached with jumpToImage(), against the
//     pixels the fixtures say each image shows;
//   - damaged archives (truncated, overwritten, garbage after a block head)
//     give a failed read, never a crash.
//
//   qt_reader_check FIXTURES_DIR
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QStringList>

#include <cstdio>
#include <cstring>

namespace {

int failures = 0;
int warnings = 0;
QString lastWarning;

// The plugin's messages for the damaged archives: counted and kept, not printed.
void keepWarning(QtMsgType, const QMessageLogContext&, const QString& message) {
    ++warnings;
    lastWarning = message;
}

void fail(const QString& what) {
    std::fprintf(stderr, "FAIL: %s\n", qPrintable(what));
    ++failures;
}

struct Expected {
    int width = 0, height = 0;
    QByteArray rgba;
};

bool loadExpected(const QString& path, Expected* out) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> size = f.readLine().trimmed().split(' ');
    if (size.size() != 2)
        return false;
    out->width = size[0].toInt();
    out->height = size[1].toInt();
    out->rgba = f.readAll();
    return out->rgba.size() == qsizetype(out->width) * out->height * 4;
}

// The first pixel that differs, or an empty string when all are equal.
QString compare(const QImage& got, const Expected& want) {
    if (got.width() != want.width || got.height() != want.height)
        return QString("size %1 x %2, expected %3 x %4").arg(got.width()).arg(got.height()).arg(want.width).arg(want.height);
    const QImage rgba = got.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < want.height; ++y) {
        const uchar* row = rgba.constScanLine(y);
        const char* exp = want.rgba.constData() + qsizetype(y) * want.width * 4;
        if (std::memcmp(row, exp, size_t(want.width) * 4) == 0)
            continue;
        for (int x = 0; x < want.width; ++x)
            if (std::memcmp(row + 4 * x, exp + 4 * x, 4) != 0)
                return QString("pixel (%1, %2) is %3 %4 %5 %6, expected %7 %8 %9 %10")
                    .arg(x).arg(y)
                    .arg(row[4 * x]).arg(row[4 * x + 1]).arg(row[4 * x + 2]).arg(row[4 * x + 3])
                    .arg(uchar(exp[4 * x])).arg(uchar(exp[4 * x + 1])).arg(uchar(exp[4 * x + 2]))
                    .arg(uchar(exp[4 * x + 3]));
    }
    return QString();
}

// Reads `bytes` by content alone; returns the number of images read, -1 when
// the first read already fails.
int readAll(const QByteArray& bytes) {
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const int count = reader.imageCount();
    int read = 0;
    for (int i = 0; i < qMax(count, 1); ++i) {
        if (i > 0 && !reader.jumpToImage(i))
            break;
        if (reader.read().isNull())
            break;
        ++read;
    }
    return read > 0 ? read : -1;
}

void checkArchive(const QString& dir, const QStringList& entry, int* images) {
    const QString name = entry[0];
    QFile file(dir + "/" + name);
    if (!file.open(QIODevice::ReadOnly))
        return fail(name + ": cannot open");
    QByteArray bytes = file.readAll();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);  // no file name, no format: content only
    if (!reader.canRead() || reader.format() != "tqv")
        return fail(name + ": not recognised by content (format '" + reader.format() + "')");
    const int want = int(entry.size()) - 1;
    if (reader.imageCount() != want)
        return fail(QString("%1: imageCount %2, expected %3").arg(name).arg(reader.imageCount()).arg(want));
    for (int i = 0; i < want; ++i) {
        Expected exp;
        if (!loadExpected(dir + "/" + entry[i + 1], &exp))
            return fail(name + ": bad expected file " + entry[i + 1]);
        if (!reader.jumpToImage(i) || reader.currentImageNumber() != i)
            return fail(QString("%1: jumpToImage(%2) refused").arg(name).arg(i));
        if (reader.size() != QSize(exp.width, exp.height))
            fail(QString("%1 image %2: size option %3 x %4").arg(name).arg(i).arg(reader.size().width()).arg(reader.size().height()));
        const QImage img = reader.read();
        if (img.isNull())
            return fail(QString("%1 image %2: read failed: %3").arg(name).arg(i).arg(reader.errorString()));
        const QString diff = compare(img, exp);
        if (!diff.isEmpty())
            return fail(QString("%1 image %2: %3").arg(name).arg(i).arg(diff));
        ++*images;
    }
    if (reader.jumpToImage(want))
        fail(name + ": jumpToImage past the last image accepted");

    // By name: the suffix leads QImageReader to the plugin as well.
    QImageReader byName(dir + "/" + name);
    Expected first;
    loadExpected(dir + "/" + entry[1], &first);
    const QImage img = byName.read();
    if (byName.format() != "tqv" || !compare(img, first).isEmpty())
        fail(name + ": not read by its file name (" + byName.errorString() + ")");
}

// Damaged copies of one archive: every truncation of a one-image archive
// must fail; overwritten bytes and garbage may decode, but never crash.
void checkDamaged(const QString& dir, const QString& name, int* cases) {
    QFile file(dir + "/" + name);
    if (!file.open(QIODevice::ReadOnly))
        return fail(name + ": cannot open");
    const QByteArray bytes = file.readAll();
    for (int cut = 0; cut < int(bytes.size()); cut += qMax(1, int(bytes.size()) / 16)) {
        ++*cases;
        if (readAll(bytes.left(cut)) != -1)
            fail(QString("%1 cut to %2 bytes: read succeeded").arg(name).arg(cut));
    }
    ++*cases;
    if (readAll(bytes.left(bytes.size() - 1)) != -1)
        fail(name + " without its last byte: read succeeded");
    quint32 seed = 12345;
    for (int k = 0; k < 24; ++k) {
        QByteArray damaged = bytes;
        seed = seed * 1103515245u + 12345u;
        const int at = 4 + int((seed >> 8) % quint32(damaged.size() - 4));
        damaged[at] = char(damaged[at] ^ char(1 + (seed >> 24) % 255));
        ++*cases;
        readAll(damaged);
    }
    for (int len : {4, 5, 20, 21, 64, 1000}) {
        QByteArray garbage("\x81\x8a" "20", 4);
        for (int i = 4; i < len; ++i) {
            seed = seed * 1103515245u + 12345u;
            garbage.append(char(seed >> 24));
        }
        ++*cases;
        readAll(garbage);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // plugins and images need no display
    if (argc != 2) {
        std::fprintf(stderr, "usage: qt_reader_check FIXTURES_DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    if (!QImageReader::supportedImageFormats().contains("tqv"))
        fail("the tqv format is not listed: the plugin was not found on QT_PLUGIN_PATH");
    if (!QImageReader::supportedMimeTypes().contains("image/x-tqv"))
        fail("the MIME type image/x-tqv is not listed");
    if (failures)
        return 1;

    QFile manifest(dir + "/manifest");
    if (!manifest.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "no manifest in %s\n", argv[1]);
        return 2;
    }
    int archives = 0, images = 0, damaged = 0;
    while (!manifest.atEnd()) {
        const QStringList entry = QString::fromUtf8(manifest.readLine().trimmed()).split(' ', Qt::SkipEmptyParts);
        if (entry.size() < 2)
            continue;
        ++archives;
        checkArchive(dir, entry, &images);
    }
    qInstallMessageHandler(keepWarning);
    for (const char* name : {"rgb24.mode2.tqv", "pal4.context.tqv", "gray8.stored.tqv"})
        checkDamaged(dir, QString::fromLatin1(name), &damaged);
    qInstallMessageHandler(nullptr);
    if (warnings == 0)
        fail("no damaged archive gave a message");
    std::printf("Qt %s: %d archives, %d images read and compared, %d damaged archives refused or survived "
                "(%d messages, the last: %s)\n",
                qVersion(), archives, images, damaged, warnings, qPrintable(lastWarning));
    return failures ? 1 : 0;
}
