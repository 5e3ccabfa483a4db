# The Ruby module Vigilwire: its constants, every function through a round
# trip over real datagram sockets (one of them a python listener on the
# monitor's socket path), and misuse that must raise or fail without
# stopping the interpreter.
require 'minitest/autorun'
require 'fileutils'
require 'open3'
require 'tmpdir'
require 'pairseal'
require 'vigilwire'

# The monitor's socket lies under the top directory, which the core library
# reads once: it is fixed for the whole run.
TOP = Dir.mktmpdir('vigilwire-rb')
ENV['KAVOTOP'] = TOP
FileUtils.mkdir_p(File.join(TOP, 'var/run'))
Minitest.after_run { FileUtils.rm_rf(TOP) }

class VigilwireTest < Minitest::Test
  include Vigilwire

  def setup
    @dir = Dir.mktmpdir('vw', TOP)
    @path = File.join(@dir, 'listen')
    @fd = MOPO_listenUnix(@path)
    assert_operator @fd, :>=, 0
  end

  def teardown
    MOPO_closeSocket(@fd)
  end

  def test_constants_and_functions
    assert_equal 36, Vigilwire.constants.size
    assert_equal 15, Vigilwire.singleton_methods.size
    assert_equal [1, 2, 3, 4], [MSG_MonitorInfo, MSG_QueryNotification,
                                MSG_Alert, MSG_NetworkStats]
    assert_equal [2, 26, 31, 43, 50, 550],
                 [PARAM_loadAverage, PARAM_queryID, PARAM_errorString,
                  PARAM_senderIntIP, PARAM_firstProducerStateParam,
                  PARAM_firstCertFingerprintParam]
    assert_kind_of String, MOPO_getParamName(PARAM_loadAverage, 0)
    assert_kind_of String, MOPO_getParamName(PARAM_loadAverage, 1)
    assert_equal File.join(TOP, 'var/run/monitor_socket'), MOPO_peekMonitorSocket()
  end

  def test_round_trip
    m = MM_new(MSG_Alert)
    assert_equal 0, MM_addString(m, PARAM_errorString, "a\0b\xff".b)
    assert_equal 0, MM_addInteger(m, PARAM_errorCode, 42)
    assert_equal 0, MM_addString(m, PARAM_queryName, '')
    assert_equal [0, MSG_Alert], MM_getMessageType(m)
    c = MOPO_createSocket()
    assert_operator c, :>=, 0
    assert_equal 0, MOPO_pollSocket(@fd)
    assert_equal 0, MOPO_sendMessage(c, m, @path)
    assert_equal 1, MOPO_pollSocket(@fd)
    result, got, timed_out = MOPO_readMessage(@fd, 5)
    assert_equal [0, 0], [result, timed_out]
    assert_kind_of KavoRuntime::MonitorMessage, got
    assert_equal 0, MOPO_pollSocket(@fd)
    assert_equal [0, MSG_Alert], MM_getMessageType(got)
    assert_equal [0, "a\0b\xff".b], MM_getString(got, PARAM_errorString)
    assert_equal [0, 42], MM_getInteger(got, PARAM_errorCode)
    [
      [[-1, ''], MM_getString(got, PARAM_queryID)],     # missing
      [[-1, 0], MM_getInteger(got, PARAM_queryID)],
      [[-1, 0], MM_getInteger(got, PARAM_errorString)], # other kind
      [[-1, ''], MM_getString(got, PARAM_errorCode)],
      [[-1, ''], MM_getString(got, PARAM_queryName)],   # empty value
    ].each { |want, have| assert_equal want, have }
    assert_equal [0, nil, 1], MOPO_readMessage(@fd, 1)
    [m, got].each { |x| assert_nil MM_free(x) }
    MOPO_closeSocket(c)
  end

  # A time-out of 0 waits until a datagram comes; the monitor's socket path
  # reaches a real listener, which passes the datagram on to us.
  def test_monitor_socket_and_waiting
    listener = File.join(__dir__, 'listener.py')
    Open3.popen2('/usr/bin/python3', listener, MOPO_peekMonitorSocket(), @path) do |stdin, stdout, _|
      assert_equal "ready\n", stdout.gets
      m = MM_new(MSG_MonitorInfo)
      c = MOPO_createSocket()
      assert_equal 0, MOPO_sendMessage(c, m, MOPO_peekMonitorSocket())
      assert_equal 0, MOPO_pollSocket(@fd)
      result, got, timed_out = MOPO_readMessage(@fd, 0)
      assert_equal [0, 0], [result, timed_out]
      assert_equal [0, MSG_MonitorInfo], MM_getMessageType(got)
      assert_operator stdout.gets.to_i, :>, 0
      [m, got].each { |x| MM_free(x) }
      MOPO_closeSocket(c)
      stdin.close
    end
  end

  def test_misuse_raises_or_fails
    m = MM_new(MSG_Alert)
    freed = MM_new(MSG_Alert)
    MM_free(freed)
    ctx = Pairseal.PAIRSEAL2_new()
    [
      ['ArgumentError', -> { MM_addString(nil, 1, 'x') }],
      ['ArgumentError', -> { MM_addString(m, 1, nil) }],
      ['ArgumentError', -> { MM_addInteger(nil, 1, 1) }],
      ['ArgumentError', -> { MM_getMessageType(nil) }],
      ['ArgumentError', -> { MM_getString(nil, 1) }],
      ['ArgumentError', -> { MM_getInteger(nil, 1) }],
      ['ArgumentError', -> { MOPO_sendMessage(0, nil, @path) }],
      ['ArgumentError', -> { MOPO_listenUnix(nil) }],
      ['ArgumentError', -> { MM_new() }],
      ['ArgumentError', -> { MOPO_readMessage(@fd) }],
      ['TypeError', -> { MM_new('1') }],
      ['TypeError', -> { MM_addString(m, 1, 5) }],
      ['RangeError', -> { MM_addInteger(m, 1, 2**40) }],
      ['TypeError', -> { MM_getString(ctx, 1) }],
      ['TypeError', -> { MOPO_readMessage(@fd, nil) }],
      ['ObjectPreviouslyDeleted', -> { MM_getMessageType(freed) }],
      ['ObjectPreviouslyDeleted', -> { MM_addInteger(freed, 1, 1) }],
      ['ObjectPreviouslyDeleted', -> { MM_free(freed) }],
    ].each do |name, call|
      e = assert_raises(Exception) { call.call }
      assert_equal name, e.class.name, e.message
    end
    e = assert_raises(TypeError) { MOPO_readMessage(@fd, 'x') }
    assert_match(/argument 2 of type int/, e.message)
    e = assert_raises(TypeError) { MM_addString(m, 1, 5) }
    assert_match(/argument 2 of type unsigned char const \*/, e.message)

    # Descriptors the core would stop for fail instead; poll takes any.
    assert_equal(-1, MOPO_sendMessage(-1, m, @path))
    assert_equal [-1, nil, 0], MOPO_readMessage(-1, 1)
    assert_equal(-1, MOPO_pollSocket(-1))
    assert_equal(-1, MOPO_pollSocket(5000))
    assert_nil MOPO_closeSocket(-1)
    assert_nil MM_free(nil)

    # Messages the script drops go with the collector.
    200.times { x = MM_new(MSG_Alert); MM_addString(x, 2, 'v') }
    GC.start
    GC.compact if GC.respond_to?(:compact)
    assert_equal [0, MSG_Alert], MM_getMessageType(m)
    MM_free(m)
    Pairseal.PAIRSEAL2_free(ctx)
  end
end
