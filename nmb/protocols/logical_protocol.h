// Protocol layers between a handle's socket and its context. A handle built
// with a protocol list carries a chain of layers; without a list (null) it
// carries raw bytes and no chain.
#pragma once

#include "nmb/nmb_types.h"

enum Protocol_Type_e : int {
    PROTOCOL_NONE = 0,
    PROTOCOL_SSL = 1,
    PROTOCOL_HTTP = 2,
    PROTOCOL_WEBSOCKET = 3,
    PROTOCOL_AJAX = 4,
    PROTOCOL_FRAMING = 5,
};

// Ordered list of protocol entries that selects a handle's chain. The
// framework core only stores and passes the pointer.
struct Logical_Protocols_Parms;

// One layer of a chain.
class Logical_Protocol {
public:
    virtual ~Logical_Protocol() {}
    virtual Protocol_Type_e protocolType() = 0;
    virtual Protocol_Type_e subProtocolType() = 0;
    virtual void clearState() = 0;
    virtual bool haveLeftOverData() = 0;
    virtual unsigned estimatedReadSize(unsigned size) = 0;
    virtual Nimbo::Context_Evaluate_e evaluate(Message_t* message) = 0;
    virtual int encode(const char* data, unsigned length) = 0;
    virtual const char* encodedData() = 0;
    virtual unsigned encodedDataLength() = 0;
    virtual void close() = 0;
};

// The chain of one handle, built from its protocol list and owned by the
// handle.
class Logical_Protocols {
public:
    Logical_Protocols(Logical_Protocols_Parms* protocols, Handle_t* handle, Super_Context* context);
    virtual ~Logical_Protocols();
    Logical_Protocols(const Logical_Protocols&) = delete;
    Logical_Protocols& operator=(const Logical_Protocols&) = delete;

    // Passes a completed message through the layers to the context.
    virtual Nimbo::Context_Evaluate_e execMessage(Message_t* message);
    // The first layer of the type (and sub-type when not 0), null when none.
    virtual Logical_Protocol* findProtocol(Protocol_Type_e type, Protocol_Type_e subType);
    // Posts a read through the layers; 0 or a posting error.
    virtual int HandleRead(unsigned size, Logical_Protocol* from);
    // Encodes and posts a write through the layers; 0 or an error.
    virtual int HandleWrite(const char* data, unsigned length, Logical_Protocol* from);

protected:
    Logical_Protocols_Parms* m_parms;
    Handle_t* m_handle;
    Super_Context* m_context;
};
