// Helpers shared by the source files of the tree control's core; not part of
// its public interface.
#pragma once

#include "tree/BranchlyTree.Core.h"

#include <QEvent>
#include <QPoint>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace flowtally {

// Posted by the validation worker to hand a state change to the GUI thread;
// the tree drops it when its validation generation has moved on.
class TStateChangeEvent : public QEvent
{
public:
    static QEvent::Type type()
    {
        static const QEvent::Type t = static_cast<QEvent::Type>(QEvent::registerEventType());
        return t;
    }
    TStateChangeEvent(uint64_t generation, uint8_t enter, uint8_t leave)
        : QEvent(type()), Generation(generation), Enter(enter), Leave(leave)
    {
    }
    uint64_t Generation;
    uint8_t Enter, Leave;
};

// Width of an image list's images at the tree's width setting (0 = the
// list's own); 0 without a list.
inline int ListWidth(const TCustomImageList *list, int widthSetting)
{
    if (!list)
        return 0;
    return widthSetting > 0 ? widthSetting : list->Width();
}

// Height of an image list's images, scaled like the width.
inline int ListHeight(const TCustomImageList *list, int widthSetting)
{
    if (!list)
        return 0;
    if (widthSetting > 0 && list->Width() > 0)
        return MulDiv(list->Height(), widthSetting, list->Width());
    return list->Height();
}

// The modifiers the tree looks at.
inline TShiftState ShiftOf(Qt::KeyboardModifiers modifiers)
{
    return modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
}

// The pressed and the normal form of a check state.
inline TCheckState PressedForm(uint8_t state)
{
    return TCheckState(state | 1u);
}

inline TCheckState NormalForm(uint8_t state)
{
    return TCheckState(state & ~1u);
}

inline bool Intersects(const TBTRect &a, const TBTRect &b)
{
    return a.Left < b.Right && b.Left < a.Right && a.Top < b.Bottom && b.Top < a.Bottom;
}

inline bool Contains(const TBTRect &r, QPoint p)
{
    return p.x() >= r.Left && p.x() < r.Right && p.y() >= r.Top && p.y() < r.Bottom;
}

// A timer interval in milliseconds that a Qt timer accepts.
inline int TimerInterval(uint32_t ms)
{
    return int(std::clamp<uint32_t>(ms, 1, INT32_MAX));
}

// Mime type of the node lists that the tree drags.
inline const QString NodeMimeType = QStringLiteral("application/x-flowtally-tree-nodes");

// Node memory: fixed-size blocks carved from large chunks, one allocator per
// tree, so a node costs its own size and nothing more.
class TBaseBranchlyTree::TNodeAllocator
{
public:
    PBranchlyNode Allocate(size_t size)
    {
        size = (size + 7) & ~size_t(7);
        if (m_live == 0 && size != m_blockSize)
            Reset(size);
        if (size != m_blockSize)
            throw EBranchlyTreeError(QStringLiteral("Node size changed while nodes exist."));
        void *block;
        if (m_free) {
            block = m_free;
            m_free = *static_cast<void **>(m_free);
        } else {
            if (m_chunks.empty() || m_used == m_chunkNodes) {
                m_chunks.emplace_back(static_cast<char *>(std::malloc(m_chunkNodes * m_blockSize)));
                if (!m_chunks.back())
                    throw std::bad_alloc();
                m_used = 0;
            }
            block = m_chunks.back().get() + m_used * m_blockSize;
            ++m_used;
        }
        std::memset(block, 0, m_blockSize);
        ++m_live;
        return static_cast<PBranchlyNode>(block);
    }

    void Free(PBranchlyNode node)
    {
        *reinterpret_cast<void **>(node) = m_free;
        m_free = node;
        if (--m_live == 0)
            Reset(m_blockSize);
    }

    size_t BlockSize() const { return m_blockSize; }
private:
    // Blocks of about 1 MiB, a little under so that the allocator's own
    // header does not spill onto another page.
    static constexpr size_t ChunkBytes = (size_t(1) << 20) - 64;
    struct FreeDeleter
    {
        void operator()(char *p) const { std::free(p); }
    };
    void Reset(size_t size)
    {
        m_chunks.clear();
        m_free = nullptr;
        m_used = 0;
        m_blockSize = size;
        m_chunkNodes = std::max<size_t>(1, ChunkBytes / std::max<size_t>(size, 1));
    }
    std::vector<std::unique_ptr<char, FreeDeleter>> m_chunks;
    void *m_free = nullptr;
    size_t m_used = 0;
    size_t m_blockSize = 0;
    size_t m_chunkNodes = 1;
    size_t m_live = 0;
};

} // namespace flowtally
