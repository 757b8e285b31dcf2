// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// An allocator for vectors whose new elements are written before they are read: resize()
// leaves them unset, so that a buffer's pages are first touched by the threads that
// fill it, not zeroed by one thread beforehand.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace imaging {

template <typename T>
struct UnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U> &) noexcept
    {
    }
    template <typename U>
    void construct(U *element) noexcept(std::is_nothrow_default_constructible<U>::value)
    {
        ::new (static_cast<void *>(element)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U *element, Arguments &&...arguments)
    {
        ::new (static_cast<void *>(element)) U(std::forward<Arguments>(arguments)...);
    }
};

} // namespace imaging
