# The Ruby module Ktree as the web administration interface uses it: a
# fresh top directory per test, fields, lists, encrypted values, keys,
# certificates and users read and written through the module, its
# constants, and misuse that must raise instead of stopping the interpreter.
require 'minitest/autorun'
require 'fileutils'
require 'openssl'
require 'tmpdir'
require 'ktree'

class KtreeTest < Minitest::Test
  include Ktree

  # ftok(path, project) as glibc computes it, to remove the tree lock's
  # semaphore that a test created.
  def ftok(path, project)
    st = File.stat(path)
    ((st.ino & 0xffff) | ((st.dev & 0xff) << 16) | ((project & 0xff) << 24))
  end

  def setup
    @top = Dir.mktmpdir('ktree-rb')
    ENV['KAVOTOP'] = @top
    @root = File.join(@top, 'etc/kavo')
    FileUtils.mkdir_p(@root)
    @t = KTREE_new(@root)
    refute_nil @t
  end

  def teardown
    KTREE_free(@t) if @t
    key = ftok(@root, 42)
    system('ipcrm', '-S', key.to_s, err: File::NULL, out: File::NULL)
    FileUtils.rm_rf(@top)
  end

  # Error codes, against the error library's own table.
  ERROR_CODES = {
    KTREE_F_ADD_STRING_TO_LIST: 100, KTREE_F_KTREE_NEW: 114,
    KTREE_F_KTREE_READ_KEY: 121, KTREE_F_KTREE_WRITE_ENC_BINARY: 135,
    KTREE_F_KTREE_READ_ENC_STRING_BASE64: 136,
    KTREE_R_CANNOT_ADD_ITEM_TO_LIST: 100, KTREE_R_CANNOT_READ_FILE: 119,
    KTREE_R_CANNOT_WRITE_ACL: 122, KTREE_R_PASSWORD_NOT_ENTERED: 155
  }.freeze

  # The defaults, with what the tree's default writers put in the fields.
  DEFAULTS = {
    PROXY_DEFAULT_PRODUCER_TIMEOUT: 60, PROXY_DEFAULT_CONSUMER_TIMEOUT: 60,
    LOGGING_DEFAULT_SENDHASH_PERIOD: 3600, LOGGING_DEFAULT_SYNC_PERIOD: 10,
    LOGGING_CENTRAL_DEFAULT_SYNC_PERIOD: 1,
    LOGGING_DEFAULT_MAX_FILESIZE: 20_000_000,
    LOGGING_DEFAULT_SENDHASH_PORT: 5556, LOGGING_DEFAULT_AUTO_HTTP: 0,
    PROXY_DEFAULT_ASYNC_BASEDELAY: 300, PROXY_DEFAULT_ASYNC_MAXDELAY: 18_000,
    PROXY_DEFAULT_ASYNC_MAXSENDERS: 1000,
    KAVO_SVCPROBE_DEFAULT_ADAPTER_TEST_PERIOD: 60
  }.freeze

  TOP_BRANCHES = %w[central ca proxy common monitor tallydock].freeze

  # The name a path's constant must have: separators become "_", a "0"
  # component "X", upper case, and "KTREE_X_" for a path below an entity.
  def path_constant_name(path)
    parts = path.split('/').map { |c| c == '0' ? 'X' : c }
    body = parts.join('_').tr('-', '_').upcase
    (TOP_BRANCHES.include?(path.split('/').first) ? 'KTREE_' : 'KTREE_X_') + body
  end

  def test_constants
    assert_equal 70, Ktree.singleton_methods.size
    assert_equal [0, 0, 0], [Qor_KAVO_, Nela_KAVO_, Mira_KAVO_]
    assert_equal [1, 2, 3, 4], [KTREE_FTYPE_MISSING, KTREE_FTYPE_FIELD,
                                KTREE_FTYPE_BRANCH, KTREE_FTYPE_UNSUPPORTED]
    assert_equal 'monitor/dns/server/X', KTREE_MONITOR_DNS_SERVER_X
    assert_equal 'proxy/dns/server/0', KTREE_PROXY_DNS_SERVER_X
    assert_equal 'caonly', KTREE_X_CAONLY
    assert_equal 'ca', KTREE_CA
    assert_equal 'caonly/key-valid', KTREE_X_CAONLY_KEY_VALID
    assert_equal 'monitor/loadAverage_warn', KTREE_MONITOR_LOADAVERAGE_WARN
    assert_equal 'tallydock/listeningPort', KTREE_TALLYDOCK_LISTENINGPORT
    assert_equal 'central/logging/tcp_port', KTREE_CENTRAL_LOGGING_TCP_PORT
    assert_equal 'consumer_ips/0', KTREE_X_CONSUMER_IPS_X
    ERROR_CODES.merge(DEFAULTS).each do |name, value|
      assert_equal value, Ktree.const_get(name), name
    end
    reasons = Ktree.constants.grep(/\AKTREE_R_/).map { |c| Ktree.const_get(c) }
    refute_includes reasons, 151
    refute_includes reasons, 152
    # Every path constant is named after its path, so a script can find the
    # constant of a field it knows (the monitor's one exception aside).
    paths = Ktree.constants.reject { |c| c == :KTREE_MONITOR_DNS_SERVER_X }
                 .map { |c| [c, Ktree.const_get(c)] }
                 .select { |_, v| v.is_a?(String) }
    refute_empty paths
    paths.each do |name, path|
      assert_equal path_constant_name(path), name.to_s, path
      refute_match(%r{\A/|/\z}, path)
    end
  end

  def test_fields_round_trip
    assert_equal 1, KTREE_writeString(@t, 'name', 'value')
    assert_equal 'value', KTREE_readString(@t, 'name')
    assert_nil KTREE_readString(@t, 'missing')
    bytes = "a\0b\xff\0".b
    assert_equal 1, KTREE_writeBinary(@t, 'bin', bytes)
    assert_equal bytes, KTREE_readBinary(@t, 'bin')
    assert_equal bytes, KTREE_readFileContents(@root, 'bin')
    assert_equal 1, KTREE_writeInt(@t, 'n', -42)
    value = KavoRuntime::Long.new
    assert_equal 1, KTREE_readIntDefault(@t, 'n', value, 7)
    assert_equal [-42, 0], [value.value, KTREE_defaultWasUsed(@t)]
    assert_equal 1, KTREE_readIntDefault(@t, 'none', value, 7)
    assert_equal [7, 1], [value.value, KTREE_defaultWasUsed(@t)]
    assert_equal 'dflt', KTREE_readStringDefault(@t, 'none', 'dflt')
    assert_equal 1, KTREE_writeIPNumber(@t, 'ip', KavoRuntime::InAddr.new('10.1.2.3'))
    assert_equal 1, KTREE_writeDateTimeTime_t(@t, 'when', KavoRuntime::TimeT.new(0))
    refute_nil KTREE_readDateTime(@t, 'when')
    assert_equal 1, KTREE_writeFileContents(@root, 'raw', "x\0y")
    assert_equal "x\0y", KTREE_readBinary(@t, 'raw')
  end

  def test_branches_and_navigation
    assert_equal 1, KTREE_createBranch(@t, 'a/0')
    assert_equal 1, KTREE_createBranch(@t, 'a/1')
    assert_equal KTREE_FTYPE_BRANCH, KTREE_getFileType(@t, 'a')
    assert_equal KTREE_FTYPE_MISSING, KTREE_getFileType(@t, 'b')
    assert_equal 1, fieldExistsImpl(@t, 'a', KTREE_FTYPE_BRANCH)
    assert_equal 0, fieldExistsImpl(@t, 'a', KTREE_FTYPE_FIELD)
    # A kind the tree never holds is not found even where it exists.
    File.mkfifo(File.join(@root, 'fifo'))
    assert_equal KTREE_FTYPE_UNSUPPORTED, KTREE_getFileType(@t, 'fifo')
    assert_equal 0, fieldExistsImpl(@t, 'fifo', KTREE_FTYPE_UNSUPPORTED)
    assert_equal 1, KTREE_forward(@t, 'a/0')
    assert_equal "#{@root}/a/0", KTREE_getCurrentPath(@t)
    assert_equal 1, KTREE_nextBranch(@t)
    assert_equal 0, KTREE_nextBranch(@t)
    assert_nil KTREE_back(@t)
    assert_equal -1, KTREE_nextBranch(@t)
    assert_equal "#{@root}/a", KTREE_peekCurrentPath(@t)
    assert_equal 1, KTREE_move(@t, '1', '2')
    assert_equal 1, KTREE_branchExists(@t, '2')
    copy = KTREE_dup(@t)
    assert_equal "#{@root}/a", KTREE_peekCurrentPath(copy)
    KTREE_free(copy)
    assert_equal 1, KTREE_readLock(@t)
    assert_equal 1, KTREE_unlock(@t)
    # One unlock too many raises; the handle and its lock stay usable.
    e = assert_raises(RuntimeError) { KTREE_unlock(@t) }
    assert_match(/holds no lock/, e.message)
    assert_equal 1, KTREE_writeLock(@t)
    assert_equal 1, KTREE_unlock(@t)
    fresh = KTREE_new(@root)
    assert_equal 1, KTREE_unlock(fresh) # never locked: nothing to give back
    KTREE_free(fresh)
  end

  # Names chosen by users of the web interface never leave the tree.
  def test_names_stay_inside_the_tree
    ['../../escape', '../escape', 'a/../../escape', '/tmp/escape', 'a//b',
     "a\nb", '.'].each do |name|
      assert_equal 0, KTREE_writeString(@t, name, 'x'), name
      assert_nil KTREE_readString(@t, name), name
      assert_equal 0, KTREE_createBranch(@t, name), name
    end
    refute File.exist?(File.join(@top, 'escape'))
    refute File.exist?(File.join(@root, '..', 'escape'))
    assert_equal 1, KTREE_writeString(@t, 'proxy/intkey', 'k')
    assert_equal 'k', KTREE_readString(@t, 'proxy/intkey')
    # Going back past the root is refused: the path stays the root.
    assert_nil KTREE_back(@t)
    assert_equal @root, KTREE_peekCurrentPath(@t)
    assert_equal 'k', KTREE_readString(@t, 'proxy/intkey')
  end

  def test_lists_are_passed_on_to_writes
    KTREE_createBranch(@t, 'names/x')
    KTREE_createBranch(@t, 'names/y')
    KTREE_forward(@t, 'names')
    names = KTREE_getFileList(@t)
    KTREE_back(@t)
    assert_kind_of KavoRuntime::STACK, names
    assert_equal 1, KTREE_writeStringList(@t, 'list', names)
    read = KTREE_readStringList(@t, 'list')
    assert_equal 1, KTREE_writeStringListBranch(@t, 'copy', read)
    assert_equal %w[x y], KTREE_readFileContents(@root, 'list').split("\n").sort
    assert_equal 1, KTREE_writeIPNumber(@t, 'ips/0', KavoRuntime::InAddr.new('1.2.3.4'))
  end

  def test_encrypted_values
    assert_equal 1, KTREE_writeEncStringWithPwd(@t, 's', 'secret', 'pw')
    assert_equal 'secret', KTREE_readEncStringWithPwd(@t, 's', 'pw')
    assert_nil KTREE_readEncStringWithPwd(@t, 's', 'other')
    refute_includes KTREE_readFileContents(@root, 's'), 'secret'
    data = "\0\x01binary\0".b
    assert_equal 1, KTREE_writeEncBinaryWithPwd(@t, 'b', data, 'pw')
    assert_equal data, KTREE_readEncBinaryWithPwd(@t, 'b', 'pw')
    # No master password was entered: the slot-based reads find none.
    assert_nil KTREE_readEncString(@t, 's')
    assert_equal 's', KTREE_readEncStringDefault(@t, 'none', 's', 'pw')
  end

  def test_keys_and_certificates
    key = OpenSSL::PKey::RSA.new(2048)
    cert = OpenSSL::X509::Certificate.new
    cert.version = 2
    cert.serial = 1
    cert.subject = cert.issuer = OpenSSL::X509::Name.parse('/CN=test')
    cert.public_key = key.public_key
    cert.not_before = Time.now
    cert.not_after = Time.now + 3600
    cert.sign(key, OpenSSL::Digest.new('SHA256'))
    assert_equal 1, KTREE_writeBinary(@t, 'cert', cert.to_der)
    x509 = KTREE_readCert(@t, 'cert')
    assert_kind_of KavoRuntime::X509, x509
    assert_equal 1, KTREE_writeCert(@t, 'cert2', x509)
    assert_equal cert.to_der, KTREE_readBinary(@t, 'cert2')
    pub = KTREE_readCertPubKey(@t, 'cert')
    assert_kind_of KavoRuntime::EVP_PKEY, pub
    assert_equal 1, KTREE_writeBinary(@t, 'key', key.private_to_der)
    pkey = KTREE_readKey(@t, 'key', nil)
    refute_nil pkey
    assert_equal 1, KTREE_writeKey(@t, 'enckey', pkey, 'pw')
    refute_nil KTREE_readKey(@t, 'enckey', 'pw')
    assert_nil KTREE_readKey(@t, 'enckey', 'wrong')
    assert_nil KTREE_readCert(@t, 'missing')
  end

  def test_users
    u = KavoRuntime::User.new
    u.name = 'alice'
    u.fullname = 'Alice Example'
    u.pwd_hash = "\x01".b * 64
    u.roles = %w[admin auditor]
    u.status = 1
    u.attempts = 2
    assert_equal 1, KTREE_writeUserData(@t, u)
    back = KavoRuntime::User.new
    assert_equal 1, KTREE_readUserData(@t, 'alice', back)
    assert_equal ['alice', 'Alice Example', u.pwd_hash, %w[admin auditor], 1, 2],
                 [back.name, back.fullname, back.pwd_hash, back.roles,
                  back.status, back.attempts]
    assert_equal 1, KTREE_readUserData(@t, 'alice', back) # read again into it
    assert_equal 0, KTREE_readUserData(@t, 'bob', back)
    assert_equal 0, KTREE_writeUserData(@t, KavoRuntime::User.new)
    assert_raises(ArgumentError) { u.pwd_hash = 'short' }
    # Only Strings are roles: an object that answers to_str (and may change
    # the array while it is converted) is refused, not read as a String.
    converts = Object.new
    def converts.to_str = 'x'
    list = ['a', nil]
    changes = Object.new
    changes.define_singleton_method(:to_str) { list[0] = 42; 'x' }
    list[1] = changes
    [[1], [converts], list, ['a', converts]].each do |roles|
      assert_raises(TypeError) { u.roles = roles }
    end
    assert_raises(ArgumentError) { u.roles = ["a\0b"] }
    assert_equal %w[admin auditor], u.roles
  end

  def test_argument_counts
    e = assert_raises(ArgumentError) { KTREE_readString(@t) }
    assert_equal 'wrong # of arguments(1 for 2)', e.message
    e = assert_raises(ArgumentError) { KTREE_readString(@t, 'a', 'b') }
    assert_equal 'wrong # of arguments(3 for 2)', e.message
    e = assert_raises(ArgumentError) { KTREE_rootDir(1) }
    assert_equal 'wrong # of arguments(1 for 0)', e.message
  end

  def test_refused_arguments
    e = assert_raises(TypeError) { KTREE_readString(@t, :field) }
    assert_match(/\AExpected argument 1 of type char const \*, but got Symbol :field\n\t.*'KTREE_readString'/, e.message)
    e = assert_raises(TypeError) { KTREE_forward('x', 'y') }
    assert_match(/\AExpected argument 0 of type KTree \*, but got String/, e.message)
    e = assert_raises(RangeError) { ERR_KTREE_error(100, 100, 'f', 2**31) }
    assert_match(/argument 3 of type int/, e.message)
    assert_raises(TypeError) { ERR_KTREE_error(100, 100, 'f', 2**64) }
    assert_raises(TypeError) { ERR_KTREE_error(1.0, 100, 'f', 1) }
    assert_raises(TypeError) { ERR_KTREE_error(true, 100, 'f', 1) }
    e = assert_raises(ArgumentError) { KTREE_writeIPNumber(@t, 'ip', nil) }
    assert_match(/\Ainvalid null reference Expected argument 2 of type struct in_addr, but got NilClass nil/, e.message)
    e = assert_raises(TypeError) { KTREE_readEncBinaryWithPwd(@t, 'f', 1) }
    assert_match(/argument 3 of type char const \*/, e.message)
    e = assert_raises(TypeError) { KTREE_writeEncBinaryWithPwd(@t, 'f', 'd', 1) }
    assert_match(/argument 4 of type/, e.message)
    e = assert_raises(TypeError) { KTREE_readString(@t, ['x' * 100]) }
    assert_match(/but got Array \["x{28}\.\.\.\n\t/, e.message)
  end

  # Every null that the core operations would treat as a programming error
  # raises here instead.
  def test_nil_and_released_objects_raise
    [
      -> { KTREE_readString(nil, 'a') },
      -> { KTREE_readString(@t, nil) },
      -> { KTREE_new(nil) },
      -> { KTREE_writeString(@t, 'a', nil) },
      -> { KTREE_writeBinary(@t, 'a', nil) },
      -> { KTREE_readIntDefault(@t, 'a', nil, 1) },
      -> { KTREE_readUserData(@t, 'a', nil) },
      -> { KTREE_writeUserData(@t, nil) },
      -> { KTREE_hashDNSKey(@t, 'a', nil) },
      -> { KTREE_writeStringList(@t, 'a', nil) },
      -> { KTREE_writeCert(@t, 'a', nil) },
      -> { KTREE_writeKey(@t, 'a', nil, nil) },
      -> { KTREE_move(@t, nil, nil) },
      -> { KTREE_readEncStringWithPwd(@t, 'a', nil) },
      -> { KTREE_readFileContents(nil, 'a') },
      -> { KTREE_writeDateTimeTime_t(@t, 'a', nil) },
    ].each { |call| assert_raises(ArgumentError) { call.call } }
    assert_raises(ArgumentError) { KTREE_readString(@t, "a\0b") }

    KTREE_createBranch(@t, 'l/x')
    KTREE_forward(@t, 'l')
    names = KTREE_getFileList(@t)
    KTREE_back(@t)
    # A list of texts is never taken for a list of addresses.
    assert_raises(TypeError) { KTREE_writeIPList(@t, 'ips', names) }
    assert_raises(TypeError) { KTREE_writeCert(@t, 'c', names) }

    other = KTREE_new(@root)
    KTREE_free(other)
    # The error class is made on first use, so it is looked up afterwards.
    e = assert_raises(RuntimeError) { KTREE_readString(other, 'a') }
    assert_equal 'ObjectPreviouslyDeleted', e.class.name
    assert_raises(Object.const_get(:ObjectPreviouslyDeleted)) { KTREE_free(other) }
    assert_nil KTREE_free(nil)
    assert_raises(NoMethodError) { KavoRuntime::KTree.new }
    assert_raises(NoMethodError) { KavoRuntime::Pointer.new }
  end

  def test_unreleased_objects_go_with_the_garbage_collector
    200.times do
      h = KTREE_new(@root)
      KTREE_readLock(h)
      KTREE_getFileList(h)
    end
    GC.start
    # Collected handles gave their locks back.
    assert_equal 1, KTREE_writeLock(@t)
    assert_equal 1, KTREE_unlock(@t)
  end

  def test_error_library
    assert_nil ERR_load_KTREE_strings()
    assert_nil ERR_load_SYS_strings()
    assert_nil ERR_KTREE_error(KTREE_F_KTREE_NEW, KTREE_R_FILE_NOT_FOUND, 'script.rb', 3)
    assert_nil ERR_unload_KTREE_strings()
    refute_nil KTREE_rootDir()
    assert_nil KTREE_readDNSKey(@t, 'missing')
    assert_nil KTREE_hashDNSKey(@t, 'missing', KavoRuntime::EVP_MD.new('sha256'))
  end
end
