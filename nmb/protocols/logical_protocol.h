// Protocol layers between a handle's socket and its context.
//
// A handle built with a protocol list (Logical_Protocols_Parms) carries one
// chain of layers, made when its accept or connect completes; a handle
// without a list (null) carries raw bytes and no chain. Index 0 of a chain
// is the layer nearest the socket, the last index the layer nearest the
// context: data read enters at index 0 and climbs, data written is encoded
// by every layer below the writer, from the writer's side down to index 0,
// and then sent once.
//
// Invariants:
// - A chain and its layers run only under the owning context's lock: the
//   engine delivers completions with it held, and deferred work (a layer's
//   left-over bytes, a saved read) runs on a worker through the context
//   manager, which takes it. A chain is destroyed only under that lock too
//   (the handle's close), so no completion is ever delivered to a chain
//   that is going away; deferred work finds the chain again by handle id
//   and serial number and drops itself when the chain has changed.
// - One socket read and one socket write through the chain are outstanding
//   at a time; further writes wait in order and are posted as the write
//   before them completes.
// - Reads that reach the context's end while the context has not asked for
//   one are kept, in order, and handed over one per request: no byte is
//   lost or delivered twice, whatever number of frames or records one
//   socket read brings.
// - Every read size posted is capped at kMaxReadSize.
// - Destruction closes every layer before deleting any, and posts nothing.
//   A TLS layer next to a socket hands its close_notify to the socket
//   directly (one non-blocking send) before the socket goes.
// - An empty list gives a chain without layers, which passes everything
//   through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "nmb/core/nmb_types.h"

class NMB_LP_BUFFER;
class Logical_Protocol_Parm;

enum Protocol_Type_e : int {
    PROTOCOL_NONE = 0,
    PROTOCOL_SSL = 1,
    PROTOCOL_HTTP = 2,
    PROTOCOL_WEBSOCKET = 3,
    PROTOCOL_AJAX = 4,
    PROTOCOL_FRAMING = 5,
};

// State bits of a layer.
enum : uint32_t {
    LP_STATE_HTTP = 0x01,         // the HTTP layer's own use
    LP_STATE_WRITING = 0x02,      // the layer itself is writing (HTTP)
    LP_STATE_HANDSHAKE = 0x04,    // handshake: own write completions are kept
    LP_STATE_ESTABLISHED = 0x08,  // completions of own earlier operations are swallowed
    LP_STATE_DATA = 0x10,         // the layers above and the context know of the connection
};

// What a chain shares with its layers.
struct LP_Interface {
    bool hasSSL;
    int lastEncodeError;
    Logical_Protocol* leftOverLayer;
    Logical_Protocols* chain;
    Handle_t* handle;
    Super_Context* context;
    std::vector<Logical_Protocol*>* protocols;
    size_t* position;
};

// One layer of a chain.
class Logical_Protocol {
public:
    explicit Logical_Protocol(LP_Interface* lpi);
    virtual ~Logical_Protocol();
    Logical_Protocol(const Logical_Protocol&) = delete;
    Logical_Protocol& operator=(const Logical_Protocol&) = delete;

    virtual Protocol_Type_e protocolType() = 0;
    virtual Protocol_Type_e subProtocolType() = 0;
    // Forgets partial input (an error or the peer's close reached the chain).
    virtual void clearState() = 0;
    // True while the layer holds received bytes it has not passed on.
    virtual bool haveLeftOverData() = 0;
    // The read size this layer needs when the layer above asks for n bytes.
    virtual unsigned estimatedReadSize(unsigned n) = 0;
    // Handles one message: 1 close, 2 error, 3 continue.
    virtual Nimbo::Context_Evaluate_e evaluate(Message_t* message) = 0;
    // Transforms outgoing bytes into encodedData(); 0 or an error code.
    virtual int encode(const char* data, unsigned n) = 0;
    virtual const char* encodedData() = 0;
    virtual unsigned encodedDataLength() = 0;
    // Ends the layer's protocol; called by the chain's destructor, before
    // any layer is deleted. It must not write through the chain.
    virtual int close() = 0;

    // Bytes the layer wants on the wire before the connection goes (left by
    // close()); the chain sends them only for the layer next to a socket.
    virtual const char* closingData(unsigned& n) {
        n = 0;
        return nullptr;
    }
    // Seconds allowed for one incoming message from its first read; 0 for
    // none. The HTTP family answers the receive timeout of its settings.
    virtual int receiveTimeout() { return 0; }
    // The completion of an operation the layer posted for itself, arriving
    // once the layer is established; by default it ends here.
    virtual Nimbo::Context_Evaluate_e ownCompletion(Message_t*) { return Nimbo::CONTEXT_CONTINUE; }
    // The peer closed the stream: a layer may pass up what the end of the
    // stream completes (before the close itself reaches the context).
    virtual void peerClosed() {}
    // Ends the sending direction of a layer next to the socket once
    // everything written is out: the layer's own closing bytes go first (a
    // write of its own), then the socket's send side is shut, while reading
    // goes on. False when the layer does not (nothing was done).
    virtual bool endOutput() { return false; }

    // The layer's entry, called by the chain or the layer below.
    Nimbo::Context_Evaluate_e execMessage(Message_t* message);
    // Passes a message one layer up, or to the context past the last layer.
    Nimbo::Context_Evaluate_e callEncapsulated(Message_t* message, bool advance);
    Nimbo::Context_Evaluate_e callEncapsulated(Message_Type_e type, int value, char* data, unsigned n,
                                               bool advance);
    // Passes the buffer's bytes up as a read and empties the buffer.
    Nimbo::Context_Evaluate_e callEncapsulated(NMB_LP_BUFFER& buffer, bool advance);
    // Runs the layer on the bytes it holds (an empty read).
    Nimbo::Context_Evaluate_e processLeftOverData();
    unsigned calcReadSize(unsigned n);
    // Reports an error to the context (see the .cpp) and answers its answer.
    Nimbo::Context_Evaluate_e processError(Message_t* message, int code);
    // Asks the chain for more data for this layer.
    Nimbo::Context_Evaluate_e read(Message_t* message);
    // Starts a new incoming message for the receive deadline.
    void resetReceiveDeadline() { m_firstReadMs = 0; }
    // Fills a message for the chain's handle without copying the data.
    void newMessage(Message_t& out, Message_Type_e type, int value, char* data, unsigned n);
    // "YYYY-MM-DD hh:mm:ss www" in local time; buf holds at least 24 bytes.
    static char* getDateTime(char* buf);

    // The error a read gets when the receive deadline has passed.
    static constexpr int kReceiveTimeoutError = 50000;

    unsigned m_readSize;
    LP_Interface* m_lpi;
    Handle_t* m_handle;
    Logical_Protocols* m_chain;
    Super_Context* m_context;
    // 1 server side (accept-from seen), 0 client side.
    uint32_t m_side;
    uint32_t m_state;
    bool m_failed;
    // Ids of operations the layer posted for itself.
    std::vector<uint32_t> m_pendingIds;
    // The layer's index in its chain.
    size_t m_index;
    // Receive deadline: monotonic milliseconds of the message's first read.
    int64_t m_firstReadMs;
};

// Stands in for a layer that could not be made: every message fails with
// kRefused, so that the connection closes instead of carrying bytes the
// missing layer should have transformed.
class LP_Refuse : public Logical_Protocol {
public:
    static constexpr int kRefused = 13;
    explicit LP_Refuse(LP_Interface* lpi) : Logical_Protocol(lpi) {}
    Protocol_Type_e protocolType() override { return PROTOCOL_NONE; }
    Protocol_Type_e subProtocolType() override { return PROTOCOL_NONE; }
    void clearState() override {}
    bool haveLeftOverData() override { return false; }
    unsigned estimatedReadSize(unsigned n) override { return n; }
    Nimbo::Context_Evaluate_e evaluate(Message_t* message) override;
    int encode(const char*, unsigned) override { return kRefused; }
    const char* encodedData() override { return nullptr; }
    unsigned encodedDataLength() override { return 0; }
    int close() override { return 0; }
};

class Logical_Protocols {
public:
    // The largest read posted on the socket.
    static constexpr unsigned kMaxReadSize = 1024 * 1024;
    // Kinds of deferred work.
    enum Deferred_e : int { DEFER_LEFTOVER = 1, DEFER_SAVED_READ = 2 };

    Logical_Protocols(Logical_Protocols_Parms* protocols, Handle_t* handle, Super_Context* context);
    virtual ~Logical_Protocols();
    Logical_Protocols(const Logical_Protocols&) = delete;
    Logical_Protocols& operator=(const Logical_Protocols&) = delete;

    // Passes a completed message through the layers to the context.
    virtual Nimbo::Context_Evaluate_e execMessage(Message_t* message);
    // Posts a read through the layers below the caller (all with a null
    // caller: the context asks); 0 when posted or served from held data.
    virtual int HandleRead(unsigned size, Logical_Protocol* caller);
    // Encodes through the layers below the caller and posts one write.
    virtual int HandleWrite(const char* data, unsigned length, Logical_Protocol* caller);
    // One write of the length bytes of data followed by fileBytes bytes of
    // the file fd from offset, sent by the engine from the file. Only for a
    // caller with no layer below it (nothing to encode); the descriptor is
    // the chain's in every case. 0 when posted or queued.
    int HandleWriteFile(const char* data, unsigned length, int fd, uint64_t offset, uint32_t fileBytes,
                        Logical_Protocol* caller);
    // The first layer of the type (and sub-type when not 0), null when none.
    virtual Logical_Protocol* findProtocol(Protocol_Type_e type, Protocol_Type_e subType);
    // The next layer of the type after the last one found.
    Logical_Protocol* nextProtocol(Protocol_Type_e type);

    // Runs the layer's held bytes later, on a worker.
    void fireReadLeftOverNotification(Logical_Protocol* layer);
    void pointOnlogicalProtocol(Logical_Protocol* layer);
    // A read-from message reaching the context's end of the chain.
    Nimbo::Context_Evaluate_e deliverRead(Message_t* message);
    // The peer's end of stream (a socket read of nothing, or a layer's
    // orderly end such as close_notify): the layers are told, and the end
    // reaches the context once, marked m_end, after every read kept before
    // it. Layers keep what they are still sending.
    Nimbo::Context_Evaluate_e deliverEnd(Message_t* message);
    // Runs one piece of deferred work; under the context's lock.
    Nimbo::Context_Evaluate_e runDeferred(Deferred_e kind);
    // Worker entry points of the deferred work.
    static void readLeftOverCallBack(void* task);
    static void notificationCallBack(void* task);

    // Makes a layer for a list entry of the type (the HTTP family plugs in
    // here); null adds no layer.
    typedef Logical_Protocol* (*LayerFactory)(LP_Interface* lpi, Logical_Protocol_Parm* parm);
    static void setLayerFactory(Protocol_Type_e type, LayerFactory factory);

    size_t layerCount() const { return m_protocols.size(); }
    Logical_Protocol* layer(size_t i) const { return m_protocols[i]; }
    Handle_t* handle() const { return m_handle; }
    Super_Context* context() const { return m_context; }
    uint64_t serial() const { return m_serial; }
    // Reads the context asked for and has not received.
    int readRequests() const { return m_readCount; }
    size_t savedReads() const { return m_saved.size(); }

protected:
    int postWrite(const char* data, unsigned length, Logical_Protocol* caller);
    // Hands deferred work to a worker of the context's manager. Tests and
    // fuzzers without an engine override it.
    virtual void schedule(Deferred_e kind);

    struct SavedRead {
        int result;
        std::string data;
        bool end;
    };

    LP_Interface m_lpi;
    Handle_t* m_handle;
    Super_Context* m_context;
    std::vector<Logical_Protocol*> m_protocols;
    size_t m_position;
    size_t m_search;
    bool m_readPending;
    int m_readCount;
    // Saved reads, oldest first, and how many of them are promised to
    // requests already made.
    // Lists, not deques: an empty one holds no block (a deque holds one
    // from its construction), and a connection's are empty most of the time.
    std::list<SavedRead> m_saved;
    size_t m_promised;
    // Writes wait here while one is outstanding on the socket.
    struct QueuedWrite {
        QueuedWrite(std::string d, Logical_Protocol* c, int fd = -1, uint64_t offset = 0, uint32_t fileBytes = 0)
            : data(std::move(d)), caller(c), fileFd(fd), fileOffset(offset), fileBytes(fileBytes) {}
        QueuedWrite(QueuedWrite&& o) noexcept
            : data(std::move(o.data)), caller(o.caller), fileFd(o.fileFd), fileOffset(o.fileOffset),
              fileBytes(o.fileBytes) {
            o.fileFd = -1;
        }
        QueuedWrite& operator=(QueuedWrite&&) = delete;
        ~QueuedWrite();
        uint64_t bytes() const { return data.size() + fileBytes; }
        std::string data;
        Logical_Protocol* caller;
        // A file write's file (owned; -1 for none).
        int fileFd;
        uint64_t fileOffset;
        uint32_t fileBytes;
    };
    // Posts a queued write (its file goes with it).
    int postQueued(QueuedWrite& q);
    bool m_writeOutstanding;
    std::list<QueuedWrite> m_writeQueue;
    uint64_t m_serial;
};

class NMB_SSL_Context;
// The TLS layer over a context, made by the TLS module: null when it cannot
// be made (the chain then refuses the connection rather than carry clear
// text). A build without TLS answers null always.
Logical_Protocol* makeTlsLayer(LP_Interface* lpi, NMB_SSL_Context* context);
