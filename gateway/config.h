// Every setting of the gateway: the class Config and its one instance cfg.
//
// The entry point stores the broker's host and port and the library-mode flag,
// then init() sets the defaults, reads "dalvo_broker_cg.ini" from the program
// directory and derives the two pool sizes; dumpConfig() writes the settings
// to the framework log and the system log. Afterwards the object is only
// read, without a lock.
//
// File syntax: one key and one value per line, separated by blanks or "="
// (every "=" counts as a blank); a line whose first character is ";" or "#"
// is a comment; words after the value are ignored; unknown keys are ignored;
// a key given twice takes the later value. A line without key or value ends
// the reading. A value that is not a number, lies outside the range of its
// key or is too long keeps the default, and is reported on standard output
// ("* ...") and on the system log (event 10) like the other errors.
#pragma once

#include <istream>
#include <sstream>
#include <string>
#include <vector>

class Config {
public:
    // Sizes of the wire format that bound the buffer settings.
    static constexpr int HEADER_SIZE = 114;             // message header
    static constexpr int HANDSHAKE_MESSAGE_SIZE = 185;  // header + handshake body
    static constexpr int MAX_BODY_SIZE = 999999;        // 6-digit body-size field
    static constexpr int MIN_BUFFER_SIZE = HANDSHAKE_MESSAGE_SIZE;
    static constexpr int MAX_BUFFER_SIZE = HEADER_SIZE + MAX_BODY_SIZE;
    // Bytes of buffers the two pools build in advance, at most; beyond it the
    // pools fill on demand.
    static constexpr long long MAX_PREBUILT_BUFFER_BYTES = 256LL * 1024 * 1024;
    // Bytes one session may retain for recovery, at most
    // (CLIENT_BUFFER_SIZE x CLIENT_RETENTION_FACTOR).
    static constexpr int MAX_RETENTION_BYTES = 1 << 30;
    // Session contexts a manager holds at most.
    static constexpr int MAX_CONTEXTS = 2000;
    static constexpr unsigned short LOCAL_PORT_NOT_CONFIGURED = 0xFFFF;

    // ---- settings, in this order (key names as in the file) ----
    bool QUENTA = false;
    char LOCAL_SERVER_NAME[81] = {};
    char REMOTE_SERVER_NAME[81] = {};  // at most 80 characters
    unsigned short LOCAL_SERVER_PORT = 0;
    unsigned short REMOTE_SERVER_PORT = 0;
    int RETRY_INTERVAL = 0;     // seconds
    int MAX_RETRY_TIME = 0;     // seconds
    int CONTEXT_POOL_SIZE = 0;  // session contexts built in advance
    int BUFFER_FACTOR = 0;
    int CLIENT_BUFFER_SIZE = 0;  // bytes, header included
    int SERVER_BUFFER_SIZE = 0;  // bytes, header included
    int CLIENT_RETENTION_FACTOR = 0;
    bool USE_PREDEFINED_PORT = false;
    bool SHOW_DISC_MSG = false;
    bool SHOW_TRAY_ICON = false;
    bool USER_LOG = false;
    int LOG_LEVEL = 0;  // level bit mask
    int MAX_LOG_FILES = 0;
    int MAX_LOG_SIZE = 0;    // bytes; 0 never rotates
    char LOG_NAME[257] = {};  // at most 256 characters
    int INITIAL_HANDSHAKE_TIMEOUT = 0;  // seconds
    int RECOVER_HANDSHAKE_TIMEOUT = 0;
    int IDLE_TIMEOUT = 0;
    int PROBE_TIMEOUT = 0;
    int ACK_TIMEOUT = 0;    // dumped as SEND_ACK
    int CLOSE_TIMEOUT = 0;
    bool RETRY_WHEN_CONNECTION_REFUSED = false;  // read, then always false
    int CLIENT_RETENTION_SIZE = 0;  // derived: CLIENT_BUFFER_SIZE x CLIENT_RETENTION_FACTOR
    int BUFFER_POOL_SIZE = 0;       // derived: CONTEXT_POOL_SIZE x BUFFER_FACTOR (capped)
    unsigned short PORT_BASE = 0;
    unsigned short PORT_RANGE = 0;
    bool dllFlag = false;  // library mode

    // Defaults, the file of the program directory, derived sizes. 1 when
    // there is no file, else the result of readConfigurationFile.
    int init();
    // The same with the file at path instead of the program directory's.
    int initFromFile(const std::string& path);
    // The same with the given lines in place of a file (no file echo).
    int initFromLines(const std::vector<std::string>& lines);

    // Reads the file: 1 when read to its end without a rejected value and
    // the check passed; 0 when it does not open, a line lacks its key or
    // value, a value was rejected or the check failed.
    int readConfigurationFile(const std::string& path);
    int readConfigurationLines(const std::vector<std::string>& lines);

    bool openConfigFile(std::ifstream& in, const std::string& path);
    // Turns every "=" into a blank; false when the line holds no option
    // (empty, only blanks, tabs and carriage returns, or a comment).
    bool filter(std::string& line);
    // Key and value, the first two words of the line.
    bool readOption(std::istringstream& in, std::string& key, std::string& value, int line);
    // Applies one option; lineNo only names the line in error reports.
    void processParm(const std::string& key, const std::string& value, int lineNo = 0);
    int checkConfiguration();

    // Settings into the framework log (level N) and the system log (event 20).
    void dumpConfig();
    void dumpParm(const char* name, const char* text);
    void dumpParm(const char* name, unsigned int value);

    void setDLLFlag() { dllFlag = true; }
    void setLocalPort(unsigned short port) { LOCAL_SERVER_PORT = port; }
    void setRemotePort(unsigned short port) { REMOTE_SERVER_PORT = port; }
    // Keeps at most 80 characters; false when the host was longer (or null,
    // which stores an empty name).
    bool setRemoteHost(const char* host);

    // Rejected values of the last reading (for the caller's report).
    int rejectedValues() const { return m_rejected; }

    // Name of the configuration file (the application's file name).
    static const char* fileName();

private:
    void setDefaults();
    int initWith(const std::string* path, const std::vector<std::string>* lines);
    int readConfigurationStream(std::istream& in);
    void deriveSizes();
    void rejectValue(int lineNo, const std::string& key, const std::string& why);

    int m_rejected = 0;
};

extern Config cfg;

// Text of the invalid-server marker that fails the configuration check.
extern const char invalidServerName[];
