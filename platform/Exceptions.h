#pragma once

#include <QString>

// The error family that handlers raise and the event loop reports.
class Exception {
public:
    explicit Exception(QString message = {}) : message_(std::move(message)) {}
    virtual ~Exception() = default;
    const QString& Message() const { return message_; }

private:
    QString message_;
};

// Silent error: abandons a handler without showing anything.
class EAbort : public Exception {
public:
    using Exception::Exception;
};

// Raised by TMediaPlayer.
class EMCIDeviceError : public Exception {
public:
    using Exception::Exception;
};
