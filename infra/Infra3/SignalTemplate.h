// TSignal1: a fixed array of callback slots, each holding a TDelegate taking
// one argument. Calling the signal calls every attached delegate in slot
// order without holding the signal's lock, so a callback may attach or
// detach delegates of the same signal while it runs.
#pragma once

#include <cstdint>

#include "Infra3/Mutex.h"
#include "Infra3/PrintLog.h"
#include "Infra3/Thread.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace Infra {

template <class T>
class TSignal1 {
public:
    typedef Utils::TDelegate<void(T)> Proc;

    enum Result {
        errNotFound = -1,
        errAlreadyAttached = -2,
        errNoFreeSlot = -3,
        errEmptyDelegate = -4,
        errInvalidKind = -5,
    };

    // Attach modes: the first free slot, the last slot (later ones move to
    // the front), or slot 0 (earlier ones move to the back).
    enum Mode { modeFirstFree = 0, modeLast = 1, modeFront = 2 };

    explicit TSignal1(int slotCount)
        : m_slotCount(slotCount > 0 ? slotCount : 0), m_attached(0), m_slots(new Slot[m_slotCount]()), m_threadId(-1) {}
    ~TSignal1() { delete[] m_slots; }
    TSignal1(const TSignal1&) = delete;
    TSignal1& operator=(const TSignal1&) = delete;

    // The new attached count, or a negative Result.
    int attach(const Proc& proc, int mode) {
        if (proc.kind == Utils::delegateEmpty) return errEmptyDelegate;
        if (proc.kind == -1) return errInvalidKind;
        CMutexGuard guard(m_lock);
        if (find(proc, 0) >= 0) return errAlreadyAttached;
        int target = -1;
        if (mode == modeLast) {
            for (int i = m_slotCount - 1; i >= 0 && target < 0; --i)
                if (isFree(i)) target = i;
            if (target >= 0) {
                for (int i = target; i + 1 < m_slotCount; ++i) m_slots[i] = m_slots[i + 1];
                target = m_slotCount - 1;
            }
        } else {
            for (int i = 0; i < m_slotCount && target < 0; ++i)
                if (isFree(i)) target = i;
            if (target >= 0 && mode == modeFront) {
                for (int i = target; i > 0; --i) m_slots[i] = m_slots[i - 1];
                target = 0;
            }
        }
        if (target < 0) return errNoFreeSlot;
        m_slots[target] = Slot{proc, 1, 0};
        return ++m_attached;
    }

    // The attached count left, or a negative Result. With wait set, a slot
    // whose delegate is running on another thread is cleared only after
    // that call has returned.
    int detach(const Proc& proc, bool wait) {
        if (proc.kind == Utils::delegateEmpty) return errEmptyDelegate;
        CMutexGuard guard(m_lock);
        if (m_slotCount < 1) return errNotFound;
        bool matched = false;
        for (int i = find(proc, 0); i >= 0; i = find(proc, i + 1)) {
            while (wait && m_slots[i].running != 0 && m_threadId != Infra::CThread::currentThreadId()) {
                m_lock.leave();
                Infra::CThread::sleep(10);
                m_lock.enter();
                if (m_slots[i].attached && m_slots[i].proc == proc) continue;
                int moved = find(proc, 0);
                if (moved < 0) {
                    printDirect(logLevelWarn, "detach", "detach index is abnormal, can not find back old proc\n");
                    return errNotFound;
                }
                printDirect(logLevelInfo, "detach",
                            "the index of the current proc in the slotsList has changed when detach() released mutex\n");
                i = moved;
            }
            m_slots[i] = Slot();
            --m_attached;
            matched = true;
            if (proc.kind != -1) break;
        }
        return matched ? m_attached : errNotFound;
    }

    void operator()(T argument) {
        CMutexGuard guard(m_lock);
        m_threadId = Infra::CThread::currentThreadId();
        for (int i = 0; i < m_slotCount; ++i) {
            if (!m_slots[i].attached) continue;
            Proc proc = m_slots[i].proc;
            ++m_slots[i].running;
            m_lock.leave();
            proc(argument);
            m_lock.enter();
            if (m_slots[i].proc == proc) {
                if (m_slots[i].running != 0) --m_slots[i].running;
                continue;
            }
            printDirect(logLevelInfo, "operator()",
                        "the index of the current proc in the slotsList has changed when operator() released mutex\n");
            int moved = find(proc, 0);
            if (moved < 0) {
                printDirect(logLevelWarn, "operator()", "operator() index is abnormal, can not find back old proc\n");
                continue;
            }
            if (m_slots[moved].running != 0) --m_slots[moved].running;
            i = moved;
        }
    }

    int attachedCount() {
        CMutexGuard guard(m_lock);
        return m_attached;
    }

private:
    struct Slot {
        Proc proc;
        int attached;
        uint8_t running;
    };

    bool isFree(int i) const { return !m_slots[i].attached && m_slots[i].running == 0; }

    // The first attached slot from `from` on holding proc, or -1.
    int find(const Proc& proc, int from) const {
        for (int i = from; i < m_slotCount; ++i)
            if (m_slots[i].attached && m_slots[i].proc == proc) return i;
        return -1;
    }

    static void printDirect(int level, const char* function, const char* text) {
        logPrintDirect(level, "libVevOride", "SignalTemplate.h", function, __LINE__, nullptr, "%s", text);
    }

    int m_slotCount;
    int m_attached;
    Slot* m_slots;
    CMutex m_lock;
    int m_threadId;  // the thread that last ran the signal
};

}  // namespace Infra
}  // namespace Vornex
