#include "gateway/relay_pump.h"

namespace gateway {

bool Pump::readPosted() {
    if (m_reading) return false;
    m_reading = true;
    return true;
}

bool Pump::readDone() {
    if (!m_reading) return false;
    m_reading = false;
    return true;
}

bool Pump::writePosted() {
    if (m_writing) return false;
    m_writing = true;
    return true;
}

bool Pump::writeDone() {
    if (!m_writing) return false;
    m_writing = false;
    return true;
}

}  // namespace gateway
