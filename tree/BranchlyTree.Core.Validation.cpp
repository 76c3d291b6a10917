// The tree control: the shared background validation worker and the position
// cache it builds.

#include "tree/BranchlyTree.Core.Private.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

namespace flowtally {

// ===========================================================================
// Shared validation worker

namespace {

// Compact coding of the four validation states in a posted change.
constexpr TBranchlyTreeState CompactStates[4] = {tsStopValidation, tsUseCache, tsValidating, tsValidationNeeded};

// Sets bit i when CompactStates[i] is present and drops other states without notice. {tsUseCache,
// tsValidationNeeded} gives 2 + 8 = 10, which DecodeStates turns back into the same two states.
uint8_t EncodeStates(TBranchlyTreeStates states)
{
    uint8_t bits = 0;
    for (int i = 0; i < 4; ++i)
        if (states.contains(CompactStates[i]))
            bits |= uint8_t(1u << i);
    return bits;
}

TBranchlyTreeStates DecodeStates(uint8_t bits)
{
    TBranchlyTreeStates states;
    for (int i = 0; i < 4; ++i)
        if (bits & (1u << i))
            states.include(CompactStates[i]);
    return states;
}

} // namespace

// One thread serves the queued trees in turn. m_mutex guards m_queue, m_current and m_terminated;
// m_wake tells the worker of new work or of the end, and m_idle tells waiting callers that it has
// left a tree.
class TValidationWorker
{
public:
    TValidationWorker() : m_thread([this] { Execute(); }) {}
    ~TValidationWorker()
    {
        {
            // Set under the lock so that the worker cannot miss it between testing its wait
            // condition and going to sleep. Trees still queued are not served, since Execute tests
            // m_terminated first.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_terminated = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void AddTree(TBaseBranchlyTree *tree)
    {
        tree->DoStateChange({}, {tsStopValidation});
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (std::find(m_queue.begin(), m_queue.end(), tree) == m_queue.end())
                m_queue.push_back(tree);
        }
        m_wake.notify_all();
    }

    // Takes the tree off the queue and waits until the worker has left it.
    // Answers whether the worker was working on it.
    bool RemoveTree(TBaseBranchlyTree *tree)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), tree), m_queue.end());
        // Read before the wait, after which it would always be false. The caller should have
        // raised the stop request beforehand, or the wait lasts for the rest of the pass.
        const bool wasCurrent = m_current == tree;
        m_idle.wait(lock, [&] { return m_current != tree; });
        return wasCurrent;
    }

    void WaitUntilIdle()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [&] { return m_queue.empty() && m_current == nullptr; });
    }

    uint64_t Passes() const { return m_passes.load(); }
    int RefCount = 0;

private:
    void Execute()
    {
        for (;;) {
            TBaseBranchlyTree *tree = nullptr;
            uint64_t generation = 0;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&] { return m_terminated || !m_queue.empty(); });
                if (m_terminated)
                    return;
                tree = m_queue.front();
                m_queue.pop_front();
                m_current = tree;
                // Read under the same lock that makes the tree current. InterruptValidation raises
                // the generation only after RemoveTree has returned, so the events of an
                // interrupted pass carry an outdated number.
                generation = tree->ValidationGeneration();
                ++m_passes;
            }
            bool result = false;
            try {
                tree->ChangeTreeStatesAsync({tsValidating}, {tsUseCache, tsValidationNeeded}, generation);
                if (!tree->IsValidationStopped())
                    result = tree->DoValidateCache();
            } catch (...) {
                // A failing tree loses its cache; the worker goes on serving the others.
                result = false;
            }
            // On success the tree gets tsUseCache; otherwise it stays without a cache, and without
            // tsValidationNeeded, until InvalidateCache marks it again. An exception leaving the
            // thread function would end the program, hence the second catch.
            try {
                tree->ChangeTreeStatesAsync(result ? TBranchlyTreeStates{tsUseCache} : TBranchlyTreeStates{},
                                            {tsStopValidation, tsValidating}, generation);
            } catch (...) {
            }
            {
                // The tree is given up only after the last event was posted. RemoveTree waits for
                // this, so a tree that calls it before dying is not destroyed while the worker
                // still uses its pointer.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_current = nullptr;
            }
            m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<TBaseBranchlyTree *> m_queue;
    TBaseBranchlyTree *m_current = nullptr;
    bool m_terminated = false;
    std::atomic<uint64_t> m_passes{0};
    // Declared last, since the thread starts in the constructor and uses the members above at
    // once.
    std::thread m_thread;
};

namespace {
// Created and freed on the GUI thread only.
TValidationWorker *g_worker = nullptr;
} // namespace

bool TWorkerThread::Exists()
{
    return g_worker != nullptr;
}

void TWorkerThread::WaitUntilIdle()
{
    if (g_worker)
        g_worker->WaitUntilIdle();
}

uint64_t TWorkerThread::PassCount()
{
    return g_worker ? g_worker->Passes() : 0;
}

void AddThreadReference()
{
    if (!g_worker) {
        try {
            g_worker = new TValidationWorker();
        } catch (const std::system_error &) {
            throw EBranchlyTreeError(QStringLiteral("The validation thread of the tree control could not be created."));
        }
    }
    // Counted only once the worker exists, so a failed start leaves neither a worker nor a
    // reference behind.
    ++g_worker->RefCount;
}

void ReleaseThreadReference(TBaseBranchlyTree *tree)
{
    if (!g_worker)
        return;
    --g_worker->RefCount;
    // Has to come before the delete, as it takes the tree off the worker. With two trees the count
    // drops from 2 to 1 and the worker stays; the next release ends it.
    tree->InterruptValidation();
    if (g_worker->RefCount <= 0) {
        delete g_worker;
        g_worker = nullptr;
    }
}

// ===========================================================================
// Position cache and validation

void TBaseBranchlyTree::InvalidateCache()
{
    DoStateChange({tsValidationNeeded}, {tsUseCache});
    m_rootIndexCacheDirty = true;
}

void TBaseBranchlyTree::InterruptValidation()
{
    // The stop request goes out first so that a running pass can leave its loop early and
    // RemoveTree need not wait for the whole walk.
    DoStateChange({tsStopValidation}, {tsUseCache});
    if (!g_worker)
        return;
    // The worker's state changes arrive as events, so tsValidating may lag behind; undelivered
    // events therefore count as validation too.
    const bool wasValidating = HasState(tsValidating) || m_pendingAsync.load() > 0;
    const bool wasCurrent = g_worker->RemoveTree(this);
    // Whatever the interrupted pass still has in the event queue is stale now.
    m_validationGeneration.fetch_add(1, std::memory_order_acq_rel);
    // The pass may already have cleared tsValidationNeeded. Unless it is set again, ValidateCache
    // would return early and the tree would stay without a cache.
    if (wasValidating || wasCurrent) {
        DoStateChange({}, {tsValidating});
        InvalidateCache();
    }
}

void TBaseBranchlyTree::ValidateCache()
{
    InterruptValidation();
    m_startIndex = 0;
    if (!HasState(tsValidationNeeded) || m_visibleCount <= CacheThreshold)
        return;
    if (m_options->MiscOptions().contains(toVariableNodeHeight) || !g_worker) {
        // Measuring runs application events: keep it on this thread.
        ValidateCacheNow();
        return;
    }
    g_worker->AddTree(this);
}

bool TBaseBranchlyTree::ValidateCacheNow()
{
    DoStateChange({tsValidating}, {tsUseCache, tsValidationNeeded, tsStopValidation});
    m_validatingOnGui = true;
    bool result = false;
    try {
        result = DoValidateCache();
    } catch (...) {
        m_validatingOnGui = false;
        // Puts back tsValidationNeeded, which was taken off at the start, so that a later
        // ValidateCache tries again.
        DoStateChange({tsValidationNeeded}, {tsStopValidation, tsValidating});
        throw;
    }
    m_validatingOnGui = false;
    if (result)
        DoStateChange({tsUseCache}, {tsStopValidation, tsValidating, tsValidationNeeded});
    else
        DoStateChange({}, {tsStopValidation, tsValidating});
    if (result && m_options->MiscOptions().contains(toVariableNodeHeight))
        UpdateScrollBars(true);
    return result;
}

bool TBaseBranchlyTree::IsValidationStopped() const
{
    return m_stopFlag.load(std::memory_order_acquire);
}

void TBaseBranchlyTree::ChangeTreeStatesAsync(TBranchlyTreeStates enter, TBranchlyTreeStates leave, uint64_t generation)
{
    // Counted before posting, so that the event cannot be handled and subtracted first. Qt owns
    // the posted event from then on.
    m_pendingAsync.fetch_add(1);
    QCoreApplication::postEvent(this, new TStateChangeEvent(generation, EncodeStates(enter), EncodeStates(leave)));
}

void TBaseBranchlyTree::ApplyAsyncStateChange(uint64_t generation, uint8_t enter, uint8_t leave)
{
    // Stale events are subtracted too, or the count would never return to 0. An event of
    // generation 4 is then dropped if the tree has moved on to 5.
    m_pendingAsync.fetch_sub(1);
    if (generation != ValidationGeneration())
        return;
    DoStateChange(DecodeStates(enter), DecodeStates(leave));
}

// Records every CacheThreshold-th visible node with its top, so that a lookup walks a short
// stretch instead of the whole tree. Runs on the worker or, through ValidateCacheNow, on the GUI
// thread; true means that the cache may be used.
bool TBaseBranchlyTree::DoValidateCache()
{
    if (IsValidationStopped())
        return false;
    if (m_startIndex == 0)
        m_positionCache.clear();
    // Rounds up: if CacheThreshold were 100, 250 visible nodes would give (250 + 99) / 100 = 3
    // entries, for nodes 0, 100 and 200.
    const size_t length = m_visibleCount < 2 ? 0 : (m_visibleCount + CacheThreshold - 1) / CacheThreshold;
    m_positionCache.resize(length);
    m_startIndex = std::min<uint32_t>(m_startIndex, uint32_t(length));
    size_t i;
    uint32_t top;
    PBranchlyNode node;
    // Resumes at the last entry kept. count starts at 0, so that entry is written again with the
    // same values.
    if (m_startIndex > 0 && m_positionCache[m_startIndex - 1].Node) {
        i = m_startIndex - 1;
        top = m_positionCache[i].AbsoluteTop;
        node = m_positionCache[i].Node;
    } else {
        i = 0;
        top = 0;
        node = GetFirstVisibleNoInit(nullptr, true, false);
    }
    const bool measure = m_validatingOnGui && m_options->MiscOptions().contains(toVariableNodeHeight);
    uint32_t count = 0;
    bool moved = false;
    while (node && !IsValidationStopped() && i < length) {
        // Stored before the node's own height is added, so the entry holds its upper edge. With
        // rows of 25 and a threshold of 100 the second entry has the top 2500.
        if (count % CacheThreshold == 0)
            m_positionCache[i++] = {node, top};
        if (measure && !node->Has(nsHeightMeasured))
            MeasureItemHeight(nullptr, node);
        top += node->NodeHeight;
        PBranchlyNode next = GetNextVisibleNoInit(node, true);
        if (!next)
            break;
        node = next;
        moved = true;
        ++count;
    }
    const bool stopped = IsValidationStopped();
    // Entries are (node, top) pairs only; a shorter walk than counted trims the array.
    if (!stopped && i < length)
        m_positionCache.resize(i);
    return moved && !stopped;
}

bool TBaseBranchlyTree::FindInPositionCache(uint32_t position, PBranchlyNode &node, uint32_t &top) const
{
    if (!HasState(tsUseCache) || m_positionCache.empty() || position < m_positionCache.front().AbsoluteTop)
        return false;
    // Finds the first entry beyond the position and steps back one. With tops 0, 2500 and 5000,
    // position 2600 finds 5000 and yields 2500. The test above keeps the step back within the
    // array.
    auto it = std::upper_bound(m_positionCache.begin(), m_positionCache.end(), position,
                               [](uint32_t p, const TPositionCacheEntry &e) { return p < e.AbsoluteTop; });
    --it;
    node = it->Node;
    top = it->AbsoluteTop;
    return true;
}

bool TBaseBranchlyTree::FindInPositionCache(PBranchlyNode target, PBranchlyNode &node, uint32_t &top) const
{
    if (!HasState(tsUseCache) || m_positionCache.empty() || !target)
        return false;
    // low ends as the number of entries at or before the target in tree order, so low - 1 is the
    // last of them, and 0 means that the target lies before the first entry.
    size_t low = 0, high = m_positionCache.size();
    while (low < high) {
        const size_t mid = (low + high) / 2;
        if (CompareNodePositions(m_positionCache[mid].Node, target, true) <= 0)
            low = mid + 1;
        else
            high = mid;
    }
    if (low == 0)
        return false;
    node = m_positionCache[low - 1].Node;
    top = m_positionCache[low - 1].AbsoluteTop;
    return true;
}

// Adds up heights from the cache entry, or from the first node without one, until y falls into a
// row. With rows of 25, y = 30 fails 30 < 25, passes 30 < 50 and yields the second row with top
// 25. Below the last row the answer is null and nodeTop stays untouched.
PBranchlyNode TBaseBranchlyTree::GetNodeAtPosition(uint32_t y, uint32_t *nodeTop) const
{
    PBranchlyNode node = nullptr;
    uint32_t top = 0;
    if (!FindInPositionCache(y, node, top)) {
        node = GetFirstVisibleNoInit(nullptr, true, false);
        top = 0;
    }
    while (node) {
        if (y < top + node->NodeHeight) {
            if (nodeTop)
                *nodeTop = top;
            return node;
        }
        top += node->NodeHeight;
        node = GetNextVisibleNoInit(node, true);
    }
    return nullptr;
}

} // namespace flowtally
