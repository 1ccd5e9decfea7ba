// A chain without layers: messages go straight to the context and reads and
// writes are posted as they are.
#include "nmb/protocols/logical_protocol.h"

#include "nmb/super_context.h"

Logical_Protocols::Logical_Protocols(Logical_Protocols_Parms* protocols, Handle_t* handle,
                                     Super_Context* context)
    : m_parms(protocols), m_handle(handle), m_context(context) {}

Logical_Protocols::~Logical_Protocols() {}

Nimbo::Context_Evaluate_e Logical_Protocols::execMessage(Message_t* message) {
    return m_context->execMessage(message);
}

Logical_Protocol* Logical_Protocols::findProtocol(Protocol_Type_e, Protocol_Type_e) {
    return nullptr;
}

int Logical_Protocols::HandleRead(unsigned size, Logical_Protocol*) {
    unsigned id = 0;
    return m_context->HandleExecuteRead(m_handle, &id, size);
}

int Logical_Protocols::HandleWrite(const char* data, unsigned length, Logical_Protocol*) {
    unsigned id = 0;
    return m_context->HandleExecuteWrite(m_handle, &id, data, length);
}
