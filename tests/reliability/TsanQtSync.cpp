// Built into every program of a ThreadSanitizer build, nowhere else.
//
// Qt's libraries are not instrumented, and Qt 6 synchronises through a QMutex
// built on futexes, which ThreadSanitizer cannot see. Left alone, every
// queued signal, every thread start and every join looks unsynchronised: the
// reports drown the program's own code in Qt's. tsan.supp therefore has
// ThreadSanitizer ignore what Qt's libraries do (called_from_lib), and this
// file states the hand-overs that the program relies on, exactly where Qt
// makes them:
//   - a thread starts: QThread::start() happens before run();
//   - a thread ends: run() happens before a wait() that returns true;
//   - a queued call: whatever the sender did before it emitted (or invoked)
//     happens before the slot runs in the GUI thread, as the mutex of the
//     receiver's event queue guarantees;
//   - a connection: connect() happens before an emission on another thread
//     that finds it (Qt takes the sender's connection lock in both).
// The wrappers replace the Qt entry points that the program's own code calls
// (its calls bind to these definitions; Qt's internal calls do not), and an
// application event filter runs right before each queued call is delivered
// in the GUI thread. Every access of the program's own code is still
// checked; the only latitude is that any emission counts as a post, which
// the program's worker threads always make (all their connections are
// queued).

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QThread>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

namespace {

// One synchronisation object for all posted calls, one for connections.
char g_postedCalls;
char g_connections;

template<typename F> F real(const char* symbol)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

class DeliveryEdge : public QObject
{
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall)
            __tsan_acquire(&g_postedCalls);
        return false;
    }
};

void installDeliveryEdge()
{
    QCoreApplication::instance()->installEventFilter(new DeliveryEdge);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installDeliveryEdge)

// Every signal the program's code emits, queued ones included.
void QMetaObject::activate(QObject* sender, const QMetaObject* m, int localSignalIndex, void** argv)
{
    using Fn = void (*)(QObject*, const QMetaObject*, int, void**);
    static const Fn activate = real<Fn>("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    __tsan_acquire(&g_connections);
    __tsan_release(&g_postedCalls);
    activate(sender, m, localSignalIndex, argv);
}

// connect() with a member function or a functor.
QMetaObject::Connection QObject::connectImpl(const QObject* sender, void** signal, const QObject* receiver, void** slot,
    QtPrivate::QSlotObjectBase* slotObject, Qt::ConnectionType type, const int* types,
    const QMetaObject* senderMetaObject)
{
    using Fn = QMetaObject::Connection (*)(const QObject*, void**, const QObject*, void**, QtPrivate::QSlotObjectBase*,
        Qt::ConnectionType, const int*, const QMetaObject*);
    static const Fn connect = real<Fn>(
        "_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject");
    QMetaObject::Connection c = connect(sender, signal, receiver, slot, slotObject, type, types, senderMetaObject);
    __tsan_release(&g_connections);
    return c;
}

// QMetaObject::invokeMethod() with a functor, queued to another thread.
bool QMetaObject::invokeMethodImpl(
    QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret)
{
    using Fn = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);
    static const Fn invoke
        = real<Fn>("_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    __tsan_release(&g_postedCalls);
    return invoke(object, slot, type, ret);
}

// started() and finished() are emitted on the new thread itself, right
// before run() and right after it.
void QThread::start(Priority priority)
{
    using Fn = void (*)(QThread*, Priority);
    static const Fn start = real<Fn>("_ZN7QThread5startENS_8PriorityE");
    connect(
        this, &QThread::started, this, [this] { __tsan_acquire(this); }, Qt::DirectConnection);
    connect(
        this, &QThread::finished, this, [this] { __tsan_release(this); }, Qt::DirectConnection);
    __tsan_release(this);
    start(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    using Fn = bool (*)(QThread*, QDeadlineTimer);
    static const Fn wait = real<Fn>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool done = wait(this, deadline);
    if (done)
        __tsan_acquire(this);
    return done;
}
