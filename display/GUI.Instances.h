#pragma once
// The live windows of a class, for code that visits every open window of a
// kind once a second: walking all of the application's top-level widgets
// for them costs far more than the visit itself.
#include <QList>
#include <QPointer>

namespace flowtally::gui {

// A QObject class lists its objects by deriving from TInstances<Itself>. An
// object is listed from the moment its TInstances base is built until its
// own destructor has run.
template <class T>
class TInstances
{
public:
    // The objects in the order they were made, each guarded: a visit that
    // closes one window leaves the others' pointers sound and that one null.
    // Asked every second, mostly with no window open: an empty list then,
    // with nothing allocated. The list is const because a walk of a non-const
    // empty list (a range-for over the result) allocates too.
    static const QList<QPointer<T>> Instances()
    {
        const QList<TInstances *> &Items = List();
        if (Items.isEmpty())
            return {};
        QList<QPointer<T>> Result;
        Result.reserve(Items.size());
        for (TInstances *Item : Items)
            Result.append(static_cast<T *>(Item));
        return Result;
    }

protected:
    TInstances() { List().append(this); }
    ~TInstances() { List().removeOne(this); }
    TInstances(const TInstances &) = delete;
    TInstances &operator=(const TInstances &) = delete;

private:
    static QList<TInstances *> &List()
    {
        static QList<TInstances *> Items;
        return Items;
    }
};

} // namespace flowtally::gui
