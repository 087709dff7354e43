#pragma once

#include <atomic>
#include <mutex>

namespace qktools {

/// Base of every process-wide manager: one instance per type, created on first use.
/// The instance is published only after its constructor finished, so the unlocked
/// first test sees either null or a complete object.
template <class T>
class CSingleton
{
public:
    virtual ~CSingleton() = default;

    static T* GetInstance()
    {
        if (T* p = s_pInstance.load(std::memory_order_acquire))
            return p;
        std::lock_guard<std::mutex> lk(s_mtx);
        if (T* p = s_pInstance.load(std::memory_order_relaxed))
            return p;
        T* pNew = new T();   // a throwing constructor frees, unlocks and publishes nothing
        s_pInstance.store(pNew, std::memory_order_release);
        return pNew;
    }

protected:
    CSingleton() = default;
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

private:
    static inline std::atomic<T*> s_pInstance{nullptr};
    static inline std::mutex s_mtx;
};

} // namespace qktools
