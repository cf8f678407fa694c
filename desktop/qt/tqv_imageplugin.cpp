// Qt image-format plugin for TQV image archives (key "tqv", image/x-tqv):
// every image of the archive, as the viewer shows it, through QImageReader,
// so that Qt image viewers and thumbnailers read TQV files. The same source
// builds against Qt 5 and Qt 6.
//
// The archive's images are its pages: imageCount() tells how many,
// jumpToImage() and jumpToNextImage() choose one and read() decodes the
// chosen one (the first by default), like the pages of a multi-page TIFF.
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QIODevice>
#include <QSize>
#include <QVariant>

#include <cstring>

#include "tqv/tqv_c.h"

namespace {

// Bytes one archive may hold and one decode may use: far above any real
// archive, low enough that a damaged size cannot exhaust the host's memory.
constexpr quint64 kMemoryCap = quint64(512) << 20;

// Every archive opens with a block head: 0x81, the block kind (0x8A an image
// block, 0x90 a skip block) and the format version "20".
bool isBlockHead(const QByteArray& head) {
    return head.size() >= 4 && quint8(head[0]) == 0x81 && (quint8(head[1]) == 0x8A || quint8(head[1]) == 0x90) &&
           head[2] == '2' && head[3] == '0';
}

class TqvHandler : public QImageIOHandler {
public:
    ~TqvHandler() override { tqv_close(archive_); }

    static bool canRead(QIODevice* device) { return device && isBlockHead(device->peek(4)); }

    bool canRead() const override {
        if (state_ == State::Unread) {
            if (!canRead(device()))
                return false;
            const_cast<TqvHandler*>(this)->setFormat("tqv");
            return true;
        }
        return state_ == State::Open && current_ < int(tqv_image_count(archive_));
    }

    bool read(QImage* image) override {
        if (!open() || current_ >= int(tqv_image_count(archive_)))
            return false;
        tqv_image_info info;
        tqv_error err;
        if (tqv_get_image_info(archive_, size_t(current_), &info, &err) != TQV_OK)
            return fail(err);
        // Only 32-bit images carry alpha; the others are opaque.
        const bool alpha = info.natural_layout == TQV_LAYOUT_RGBA8;
        const tqv_layout layout = alpha ? TQV_LAYOUT_RGBA8 : TQV_LAYOUT_RGB8;
        if (quint64(info.width) * info.height * 4 > kMemoryCap) {
            qWarning("tqv: image %d (%u x %u) is larger than the plugin's memory cap", current_ + 1, info.width,
                     info.height);
            return false;
        }
        const QImage::Format format = alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
        QImage out;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        // Qt 6 also holds the image to the reader's allocation limit.
        if (!allocateImage(QSize(int(info.width), int(info.height)), format, &out)) {
#else
        out = QImage(int(info.width), int(info.height), format);
        if (out.isNull()) {
#endif
            qWarning("tqv: out of memory for image %d (%u x %u)", current_ + 1, info.width, info.height);
            return false;
        }
        if (tqv_decode_into(archive_, size_t(current_), layout, out.bits(), size_t(out.sizeInBytes()),
                            size_t(out.bytesPerLine()), nullptr, &err) != TQV_OK)
            return fail(err);
        *image = out;
        return true;
    }

    int imageCount() const override { return open() ? int(tqv_image_count(archive_)) : 0; }
    int currentImageNumber() const override { return current_; }

    bool jumpToImage(int index) override {
        if (!open() || index < 0 || index >= int(tqv_image_count(archive_)))
            return false;
        current_ = index;
        return true;
    }
    bool jumpToNextImage() override { return jumpToImage(current_ + 1); }

    bool supportsOption(ImageOption option) const override { return option == Size; }
    QVariant option(ImageOption option) const override {
        tqv_image_info info;
        if (option != Size || !open() || tqv_get_image_info(archive_, size_t(current_), &info, nullptr) != TQV_OK)
            return QVariant();
        return QSize(int(info.width), int(info.height));
    }

private:
    enum class State { Unread, Open, Failed };

    // Reads the whole archive from the device once and opens it.
    bool open() const {
        if (state_ != State::Unread)
            return state_ == State::Open;
        state_ = State::Failed;
        QIODevice* dev = device();
        if (!dev || !canRead(dev))
            return false;
        if (!readDevice(dev, &data_)) {
            qWarning("tqv: the archive is larger than the plugin's memory cap");
            data_.clear();
            return false;
        }
        tqv_options options;
        tqv_options_init(&options);
        options.threads = 1;  // the host decides how many images decode at once
        options.memory_cap = kMemoryCap;
        tqv_error err;
        if (tqv_open_memory(data_.constData(), size_t(data_.size()), &options, &archive_, &err) != TQV_OK) {
            archive_ = nullptr;
            return fail(err);
        }
        state_ = State::Open;
        return true;
    }

    // The rest of the device, up to the memory cap: a file at once, a stream
    // (a pipe, a socket) in pieces as they come.
    static bool readDevice(QIODevice* dev, QByteArray* out) {
        if (!dev->isSequential()) {
            const qint64 left = dev->size() - dev->pos();
            if (left < 0 || quint64(left) > kMemoryCap)
                return false;
            *out = dev->read(left);
            return true;
        }
        for (;;) {
            const QByteArray piece = dev->read(qint64(1) << 20);
            if (piece.isEmpty() && (dev->atEnd() || !dev->waitForReadyRead(30000)))
                return true;
            out->append(piece);
            if (quint64(out->size()) > kMemoryCap)
                return false;
        }
    }

    static bool fail(const tqv_error& err) {
        qWarning("tqv: %s", err.message[0] ? err.message : tqv_status_text(err.code));
        return false;
    }

    mutable State state_ = State::Unread;
    mutable QByteArray data_;  // the archive, read in place by archive_
    mutable tqv_archive* archive_ = nullptr;
    int current_ = 0;
};

}  // namespace

class TqvPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "tqv.json")

public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override {
        if (format == "tqv")
            return CanRead;
        if (!format.isEmpty() || !device || !device->isOpen() || !device->isReadable())
            return {};
        return TqvHandler::canRead(device) ? Capabilities(CanRead) : Capabilities();
    }

    QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override {
        auto* handler = new TqvHandler;
        handler->setDevice(device);
        handler->setFormat(format.isEmpty() ? QByteArray("tqv") : format);
        return handler;
    }
};

#include "tqv_imageplugin.moc"
