// Protocol parameter lists.
#include "nmb/protocols/lp_parms.h"

Logical_Protocol_Parm::~Logical_Protocol_Parm() {
    // The TLS entry owns the cell that holds the context (not the context).
    if (m_type == PROTOCOL_SSL) delete static_cast<NMB_SSL_Context**>(m_param);
}

Logical_Protocols_Parms::~Logical_Protocols_Parms() {
    for (Logical_Protocol_Parm* p : m_parms) delete p;
}

void Logical_Protocols_Parms::addSSL(NMB_SSL_Context* context) {
    m_parms.push_back(new Logical_Protocol_Parm(PROTOCOL_SSL, new NMB_SSL_Context*(context)));
    m_hasSSL = true;
}

void Logical_Protocols_Parms::addHTTP(HTTP_Parms* parms) {
    m_parms.push_back(new Logical_Protocol_Parm(PROTOCOL_HTTP, parms));
}

void Logical_Protocols_Parms::addWebSocket(HTTP_Parms* parms) {
    m_parms.push_back(new Logical_Protocol_Parm(PROTOCOL_WEBSOCKET, parms));
}

void Logical_Protocols_Parms::addAjax(HTTP_Parms* parms) {
    m_parms.push_back(new Logical_Protocol_Parm(PROTOCOL_AJAX, parms));
}

void Logical_Protocols_Parms::addNimbo(uint32_t maxFrame) {
    Logical_Protocol_Parm* p = new Logical_Protocol_Parm(PROTOCOL_FRAMING, nullptr);
    p->m_maxFrame = maxFrame;
    m_parms.push_back(p);
}

const HTTP_DYN_REQ* HTTP_DYN_REQ_V::isDynamicReq(const std::string& url) const {
    for (const HTTP_DYN_REQ& e : entries) {
        if (e.exact ? url == e.url : url.compare(0, e.url.size(), e.url) == 0) return &e;
    }
    return nullptr;
}

void HTTP_Sites::add(const std::string& url, const std::string& rootPath, const std::string& defaultPage) {
    HTTP_Site& s = sites[url];
    s.url = url;
    s.rootPath = rootPath;
    s.defaultPage = defaultPage;
}

const HTTP_Site* HTTP_Sites::search(const std::string& path) const {
    // The prefixes examined: "/" for a "/" at the start, the text before
    // every further "/", and the whole path at a last character that is not
    // "/"; the longest one that names a site wins.
    const HTTP_Site* found = nullptr;
    unsigned examined = 0;
    for (size_t i = 0; i < path.size() && examined < prefixLimit; ++i) {
        std::string prefix;
        if (path[i] == '/')
            prefix = i == 0 ? std::string("/") : path.substr(0, i);
        else if (i + 1 == path.size())
            prefix = path;
        else
            continue;
        ++examined;
        auto it = sites.find(prefix);
        if (it != sites.end()) found = &it->second;
    }
    return found;
}
