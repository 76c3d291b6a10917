#pragma once
// The live objects of a class, for code that visits every open window of a
// kind once a second: walking all of the application's top-level widgets
// for them costs far more than the visit itself.
#include <QList>

namespace flowtally::gui {

// A class lists its objects by deriving from TInstances<Itself>. An object is
// listed from the moment its TInstances base is built until that base is torn
// down, which is after the class's own destructor has run, so a visitor must
// not hold on to an object across anything that may delete it.
template <class T>
class TInstances
{
public:
    static bool AnyInstance() { return !List().isEmpty(); }

    // The objects in the order they were made.
    static QList<T *> Instances()
    {
        QList<T *> Result;
        Result.reserve(List().size());
        for (TInstances *Item : List())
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
