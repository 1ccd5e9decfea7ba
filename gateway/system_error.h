// An error number with the system's text for it, for the log lines of the
// gateway contexts: the handlers write the number followed by this text.
#pragma once

class LogImplNmb;
class Message_t;

class SystemError {
public:
    explicit SystemError(int error);
    // The result of a completed operation.
    explicit SystemError(const Message_t* m);

    int error() const { return m_error; }
    const char* text() const { return m_text; }

private:
    int m_error;
    char m_text[256];
};

// Writes the text only.
LogImplNmb& operator<<(LogImplNmb& log, const SystemError& e);
