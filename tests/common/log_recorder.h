/*
 * Captures the messages of one Qt logging category by installing a static handler in the
 * constructor and restoring the previous handler in the destructor. The handler reaches the live
 * recorder through one static pointer, which the constructor sets and the destructor clears, and
 * hands every message of another category on to the earlier handler.
 */
#pragma once

// Records what is logged on one logging category while the recorder lives (one recorder
// at a time); other categories go to the handler that was installed before.

#include <QLoggingCategory>
#include <QString>

#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

class LogRecorder {
public:
    struct Line {
        QtMsgType type;
        std::string text;
    };

    explicit LogRecorder(std::string category)
        : _category(std::move(category))
    {
        active() = this;
        _previous = qInstallMessageHandler(&LogRecorder::handle);
    }
    ~LogRecorder()
    {
        qInstallMessageHandler(_previous);
        active() = nullptr;
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    const std::vector<Line>& lines() const { return _lines; }
    // Keeps only the QtWarningMsg lines, in the order they were logged.
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> result;
        for (const auto& line : _lines)
            if (line.type == QtWarningMsg)
                result.push_back(line.text);
        return result;
    }

private:
    static LogRecorder*& active()
    {
        static LogRecorder* recorder = nullptr;
        return recorder;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        LogRecorder* self = active();
        // The category is compared as a string against the C string in the context; a message
        // without a category is forwarded, not recorded.
        if (self && context.category && self->_category == context.category) {
            self->_lines.push_back({type, message.toStdString()});
            return;
        }
        if (self && self->_previous)
            self->_previous(type, context, message);
    }

    std::string _category;
    std::vector<Line> _lines;
    QtMessageHandler _previous = nullptr;
};

} // namespace velmora::testing
