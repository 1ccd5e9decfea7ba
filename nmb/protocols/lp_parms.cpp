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
