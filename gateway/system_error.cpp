/*
 * The error's text is formatted once, at construction, into a fixed buffer that ends up terminated
 * even when formatting writes nothing or fills it; a null message yields error 0.
 */
#include "gateway/system_error.h"

#include "nmb/base/log.h"
#include "nmb/core/message.h"
#include "nmb/base/util.h"

SystemError::SystemError(int error) : m_error(error) {
    m_text[0] = '\0';
    nmb_util::formatSystemError(error, m_text, sizeof m_text);
    m_text[sizeof m_text - 1] = '\0';
}

SystemError::SystemError(const Message_t* m) : SystemError(m ? m->m_result : 0) {}

LogImplNmb& operator<<(LogImplNmb& log, const SystemError& e) { return log << e.text(); }
