// Protocol parameters: the ordered list of entries from which every handle
// of a start builds its chain (the first entry is the layer nearest the
// socket), and the settings of the HTTP family of layers.
//
// The list and everything it points to (TLS contexts, HTTP settings) belong
// to the application, must outlive every handle made from the start that
// was given the list, and are never written by the layers. A null list
// means raw bytes; an empty list too (a chain without layers passes
// everything through unchanged).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nmb/protocols/logical_protocol.h"

class NMB_SSL_Context;

// One entry of a list.
class Logical_Protocol_Parm {
public:
    Logical_Protocol_Parm(Protocol_Type_e type, void* param) : m_type(type), m_param(param) {}
    virtual ~Logical_Protocol_Parm();
    Logical_Protocol_Parm(const Logical_Protocol_Parm&) = delete;
    Logical_Protocol_Parm& operator=(const Logical_Protocol_Parm&) = delete;

    Protocol_Type_e m_type;
    // TLS: an owned cell holding the NMB_SSL_Context*; HTTP, WebSocket,
    // Ajax: the HTTP_Parms* (not owned); framing: null.
    void* m_param;
    // Framing: the largest payload accepted from the peer.
    uint32_t m_maxFrame = 0;
};

struct Logical_Protocols_Parms {
    // Largest frame payload the framing layer accepts by default (16 MiB).
    static constexpr uint32_t kDefaultMaxFrame = 16u * 1024 * 1024;

    Logical_Protocols_Parms() : m_hasSSL(false) {}
    virtual ~Logical_Protocols_Parms();
    Logical_Protocols_Parms(const Logical_Protocols_Parms&) = delete;
    Logical_Protocols_Parms& operator=(const Logical_Protocols_Parms&) = delete;

    const std::vector<Logical_Protocol_Parm*>& getParms() const { return m_parms; }
    void addSSL(NMB_SSL_Context* context);
    void addHTTP(struct HTTP_Parms* parms);
    void addWebSocket(struct HTTP_Parms* parms);
    void addAjax(struct HTTP_Parms* parms);
    // Framing; frames announcing more than maxFrame payload bytes are
    // refused and the connection closed. A maximum beyond
    // LP_NIMBO::kLargestMaxFrame (2 GiB - 17) is lowered to it.
    void addNimbo(uint32_t maxFrame = kDefaultMaxFrame);

    bool m_hasSSL;
    std::vector<Logical_Protocol_Parm*> m_parms;
};

// Status texts: reason phrase and description per status code.
struct HTTP_Status_s {
    std::string reason;
    std::string description;
};
struct HTTP_StatusTable {
    std::map<int, HTTP_Status_s> codes;
    HTTP_Status_s defaultStatus{"Unknown", ""};
};

// URL prefixes (or exact URLs) that always go to the context.
struct HTTP_DYN_REQ {
    std::string url;
    bool exact = false;
};
struct HTTP_DYN_REQ_V {
    std::vector<HTTP_DYN_REQ> entries;
    void add(const std::string& url, bool exact = false) { entries.push_back(HTTP_DYN_REQ{url, exact}); }
    // The first entry the URL matches, null when none.
    const HTTP_DYN_REQ* isDynamicReq(const std::string& url) const;
};

// One static site.
struct HTTP_Site {
    std::string url;
    std::string rootPath;
    std::string defaultPage;
    HTTP_DYN_REQ_V dynRequests;
};

struct HTTP_Sites {
    std::map<std::string, HTTP_Site> sites;
    // Leading path prefixes a search examines.
    unsigned prefixLimit = 3;
    // Adds a site under its URL.
    void add(const std::string& url, const std::string& rootPath, const std::string& defaultPage);
    // The site of the longest examined prefix of the path, null when none.
    const HTTP_Site* search(const std::string& path) const;
};

// Settings of one HTTP, WebSocket or Ajax layer. The limits are finite by
// default; 0 means no limit (and no receive timeout).
struct HTTP_Parms {
    static constexpr int kDefaultHeaderLimit = 16 * 1024;
    static constexpr int kDefaultBodyLimit = 16 * 1024 * 1024;
    static constexpr int kDefaultReceiveTimeout = 30;

    HTTP_Parms() = default;
    virtual ~HTTP_Parms() = default;

    std::string hostName;
    std::string pageExtension;
    HTTP_StatusTable* statusTable = nullptr;
    HTTP_Sites sites;
    HTTP_DYN_REQ_V dynRequests;
    std::map<std::string, std::string> mimeTable;
    std::string defaultContentType = "application/octet-stream";
    std::map<std::string, std::string> extraHeaders;
    bool useETag = false;
    bool checkHost = false;
    bool allowOptions = false;
    // Bytes of request line and headers; 0 = no limit.
    int headerLimit = kDefaultHeaderLimit;
    // Body bytes; 0 = no limit.
    int bodyLimit = kDefaultBodyLimit;
    // Seconds allowed for one message from its first read; 0 or less = none.
    int receiveTimeout = kDefaultReceiveTimeout;
};
