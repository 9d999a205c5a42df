# Asio 1.22's io_uring service, repaired. The build compiles a copy of Asio's
# asio/detail/impl/io_uring_service.ipp with three changes, made here from the installed file, in
# place of the original (src/net/asio_impl.cpp includes it). Each change is checked to apply: an
# Asio whose service reads differently stops the configuration instead of building unrepaired.
#
# 1. A fresh submission entry gets null user data. Asio prepares its cancel requests (and the
#    removal of its wait's time-out) without setting any, and liburing leaves a reused ring slot's
#    earlier user data in place; once the ring has wrapped, a cancel's completion therefore
#    arrives carrying the address of whichever queue last used that slot, and the service takes
#    it for that queue's completion: it completes the operation at the queue's front while the
#    kernel still works on it (the kernel later writes into a buffer, and posts a completion for
#    an operation, that are gone: heap corruption under load).
# 2. Closing or releasing a socket whose operation is still in the ring no longer frees the
#    socket's per-object state at once; the operation's completion frees it. Freed state is
#    reused by the next socket opened on the loop, which resets the queue's "cancel requested"
#    mark: the cancelled operation's completion was then taken for a spurious one and the old
#    operation submitted again, on the old descriptor number (by then another connection's, or
#    the descriptor a release handed to another loop), ahead of the new socket's own operations.
# 3. A completion for a closed or released socket ends its operation with operation_aborted, as
#    the epoll reactor ends them, without performing it: performing it would read from or submit
#    on a descriptor that this socket no longer owns.

# Writes the repaired copy to OUT_DIR/repaired_io_uring_service.ipp.
function(tamsel_repair_asio_io_uring out_dir)
  find_file(TAMSEL_ASIO_IO_URING_IPP asio/detail/impl/io_uring_service.ipp
            PATHS /usr/include /usr/local/include REQUIRED)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TAMSEL_ASIO_IO_URING_IPP})
  file(READ ${TAMSEL_ASIO_IO_URING_IPP} text)

  # Replaces FROM with TO in the text; FROM must be there.
  macro(edit from to)
    string(FIND "${text}" "${from}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "TAMSEL_IO_URING: ${TAMSEL_ASIO_IO_URING_IPP} is not Asio 1.22's "
                          "io_uring service, which this build knows how to repair")
    endif()
    string(REPLACE "${from}" "${to}" text "${text}")
  endmacro()

  # The include guard: the original is skipped, this copy is included instead.
  edit("ASIO_DETAIL_IMPL_IO_URING_SERVICE_IPP" "TAMSEL_REPAIRED_IO_URING_SERVICE_IPP")
  # 1.
  edit("  if (sqe)
    ++pending_sqes_;
  return sqe;"
       "  if (sqe)
  {
    ::io_uring_sqe_set_data(sqe, 0);
    ++pending_sqes_;
  }
  return sqe;")
  # 2.
  edit("    io_obj->shutdown_ = true;
    io_object_lock.unlock();
    scheduler_.post_deferred_completions(ops);

    // Leave io_obj set so that it will be freed by the subsequent
    // call to cleanup_io_obj.
  }"
       "    io_obj->shutdown_ = true;
    bool in_ring = false;
    for (int i = 0; i < max_ops; ++i)
      if (!io_obj->queues_[i].op_queue_.empty())
        in_ring = true;
    io_object_lock.unlock();
    scheduler_.post_deferred_completions(ops);

    // With an operation still in the ring, its completion frees io_obj;
    // otherwise the subsequent call to cleanup_io_obj does.
    if (in_ring)
      io_obj = 0;
  }")
  # 3.
  edit("  mutex::scoped_lock io_object_lock(io_object_->mutex_);

  if (result != -ECANCELED || cancel_requested_)"
       "  mutex::scoped_lock io_object_lock(io_object_->mutex_);

  if (io_object_->shutdown_)
  {
    // The socket was closed or released: its descriptor is no longer its own.
    while (io_uring_operation* op = op_queue_.front())
    {
      op->ec_ = asio::error::operation_aborted;
      op->bytes_transferred_ = 0;
      op_queue_.pop();
      io_cleanup.ops_.push(op);
    }
    cancel_requested_ = false;
    bool in_ring = false;
    for (int i = 0; i < max_ops; ++i)
      if (!io_object_->queues_[i].op_queue_.empty())
        in_ring = true;
    io_object* obj = io_object_;
    io_object_lock.unlock();
    if (!in_ring)
      io_cleanup.service_->free_io_object(obj);
    io_cleanup.first_op_ = io_cleanup.ops_.front();
    io_cleanup.ops_.pop();
    return io_cleanup.first_op_;
  }

  if (result != -ECANCELED || cancel_requested_)")

  set(out ${out_dir}/repaired_io_uring_service.ipp)
  file(WRITE ${out}.new "${text}")
  file(COPY_FILE ${out}.new ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.new)
endfunction()
