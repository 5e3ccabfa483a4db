# The Ruby module Pairseal as the web administration interface uses it:
# make a key, load it, read its public key (checked against 2 ** x mod p
# computed with Ruby's own OpenSSL::BN), name it; and misuse that must
# raise instead of stopping the interpreter.
require 'minitest/autorun'
require 'base64'
require 'digest'
require 'openssl'
require 'pairseal'
require 'vigilwire'

class PairsealTest < Minitest::Test
  include Pairseal

  # RFC 3526 group 14.
  P = OpenSSL::BN.new(
    'FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74' \
    '020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437' \
    '4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED' \
    'EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05' \
    '98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB' \
    '9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B' \
    'E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718' \
    '3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF', 16)

  def public_of(private_text)
    x = OpenSSL::BN.new(Base64.strict_decode64(private_text), 2)
    Base64.strict_encode64(OpenSSL::BN.new(2).mod_exp(x, P).to_s(2))
  end

  def test_every_function_round_trip
    assert_equal 6, Pairseal.singleton_methods.size
    assert_empty Pairseal.constants
    k1 = PAIRSEAL2_generate_key()
    k2 = PAIRSEAL2_generate_key()
    refute_equal k1, k2
    ctx = PAIRSEAL2_new()
    assert_kind_of KavoRuntime::PAIRSEAL2, ctx
    assert_equal 0, PAIRSEAL2_set_me(ctx, k1)
    pub = PAIRSEAL2_my_public(ctx)
    assert_equal public_of(k1), pub
    name = PAIRSEAL2_keyname_md5(pub)
    assert_match(/\A[0-9A-F]{32}\z/, name)
    assert_equal Digest::MD5.hexdigest(Base64.strict_decode64(pub)).upcase, name
    assert_equal name, PAIRSEAL2_keyname_md5(pub.dup)
    assert_nil PAIRSEAL2_keyname_md5('!!not base64')

    # A failed set_me keeps the own key; a good one replaces it.
    assert_equal(-1, PAIRSEAL2_set_me(ctx, '!!'))
    assert_equal pub, PAIRSEAL2_my_public(ctx)
    assert_equal 0, PAIRSEAL2_set_me(ctx, k2)
    assert_equal public_of(k2), PAIRSEAL2_my_public(ctx)
    assert_nil PAIRSEAL2_free(ctx)
  end

  # nil, wrong types, wrong counts, use after free, a context without own
  # key and objects of another module: all raise, none aborts.
  def test_misuse_raises
    ctx = PAIRSEAL2_new()
    freed = PAIRSEAL2_new()
    PAIRSEAL2_free(freed)
    msg = Vigilwire.MM_new(1)
    key = PAIRSEAL2_generate_key()
    [
      ['ArgumentError', -> { PAIRSEAL2_set_me(nil, key) }],
      ['ArgumentError', -> { PAIRSEAL2_set_me(ctx, nil) }],
      ['ArgumentError', -> { PAIRSEAL2_my_public(nil) }],
      ['ArgumentError', -> { PAIRSEAL2_my_public(ctx) }],  # no own key yet
      ['ArgumentError', -> { PAIRSEAL2_keyname_md5(nil) }],
      ['ArgumentError', -> { PAIRSEAL2_set_me(ctx) }],
      ['ArgumentError', -> { PAIRSEAL2_new(1) }],
      ['ArgumentError', -> { PAIRSEAL2_set_me(ctx, "a\0b") }],
      ['TypeError', -> { PAIRSEAL2_set_me(ctx, 5) }],
      ['TypeError', -> { PAIRSEAL2_set_me('ctx', key) }],
      ['TypeError', -> { PAIRSEAL2_my_public(msg) }],
      ['TypeError', -> { PAIRSEAL2_keyname_md5(:sym) }],
      ['ObjectPreviouslyDeleted', -> { PAIRSEAL2_my_public(freed) }],
      ['ObjectPreviouslyDeleted', -> { PAIRSEAL2_set_me(freed, key) }],
      ['ObjectPreviouslyDeleted', -> { PAIRSEAL2_free(freed) }],
    ].each do |name, call|
      e = assert_raises(Exception) { call.call }
      assert_equal name, e.class.name, e.message
    end
    assert_raises(NoMethodError) { KavoRuntime::PAIRSEAL2.new }
    assert_nil PAIRSEAL2_free(nil)

    # Contexts the script drops are released by the collector.
    200.times { c = PAIRSEAL2_new(); PAIRSEAL2_set_me(c, key) }
    GC.start
    GC.compact if GC.respond_to?(:compact)
    assert_equal 0, PAIRSEAL2_set_me(ctx, key)
    PAIRSEAL2_free(ctx)
    Vigilwire.MM_free(msg)
  end
end
