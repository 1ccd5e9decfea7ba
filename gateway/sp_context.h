// Half-close context: ends a relayed connection in two halves. When one side
// is finished its socket is closed at once; while operations are still
// outstanding the sending direction of the other side's socket is shut down
// (its peer reads end-of-stream) and the context waits for that side to
// close, for at most CLOSE_TIMEOUT seconds, after which the remaining
// connection is reset.
#pragma once

#include <string>

#include "gateway/app_context.h"

class SPContext : public AppContext {
public:
    explicit SPContext(Context_Manager_t* manager);
    ~SPContext() override;

    void init();
    char type() override { return 0; }
    Nimbo::Context_Evaluate_e execNotificationMessage(Notification* n) override;

    Nimbo::Context_Evaluate_e onNotificationCloseTimeout();
    void startCloseTimeout();
    void stopCloseTimeout();
    Nimbo::Context_Evaluate_e closeClientShutdownServer();
    // The broker's sending side shut down and its close awaited, for at most
    // the close timer (the client side is closed, or kept for writing).
    Nimbo::Context_Evaluate_e shutServerAwaitItsClose();
    Nimbo::Context_Evaluate_e closeServerShutdownClient();
    bool checkClientConnectionIsGood(Message_t* m, Nimbo::Context_Evaluate_e* answer);

    Nimbo::Context_Evaluate_e onReadStateDead(Message_t* m);
    Nimbo::Context_Evaluate_e onReadStateInvalid(Message_t* m);
    Nimbo::Context_Evaluate_e onWriteStateDead(Message_t* m);
    Nimbo::Context_Evaluate_e onWriteStateInvalid(Message_t* m);

    // Completions that arrive while waiting for a side to close.
    Nimbo::Context_Evaluate_e onReadWaitingClientClose(Message_t* m);
    Nimbo::Context_Evaluate_e onReadStateWaitingServerClose(Message_t* m);
    Nimbo::Context_Evaluate_e onWriteWaitingClientClose(Message_t* m);
    Nimbo::Context_Evaluate_e onWriteWaitingServerClose(Message_t* m);

    // Whether a delivery of the close timer belongs to its current arming.
    bool closeDeliveryIsCurrent(const Notification* n) const;

    // Broker host name of the session.
    std::string remoteServerName;

protected:
    // Seconds of the close timer (read at each start).
    virtual int closeTimeoutSeconds() const;
};
