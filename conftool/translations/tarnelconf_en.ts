<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>tarnel::AddUserDialog</name>
    <message>
        <source>パスワードの再設定</source>
        <translation>Reset password</translation>
    </message>
    <message>
        <source>ユーザーの追加</source>
        <translation>Add user</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>ｷｬﾝｾﾙ</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>ユーザ名</source>
        <translation>User name</translation>
    </message>
    <message>
        <source>パスワード</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>パスワードを入力してください。</source>
        <translation>Please enter a password.</translation>
    </message>
    <message>
        <source>パスワードは%1バイトまでです。</source>
        <translation>A password has at most %1 bytes.</translation>
    </message>
    <message>
        <source>その名前は使用できません。</source>
        <translation>That name cannot be used.</translation>
    </message>
    <message>
        <source>ユーザ：%1 は既に存在します。
パスワードを上書きしてもよろしいですか？</source>
        <translation>User %1 already exists.
Do you want to overwrite the password?</translation>
    </message>
    <message>
        <source>これ以上ユーザーを追加できません。</source>
        <translation>No more users can be added.</translation>
    </message>
</context>
<context>
    <name>tarnel::DirectoriesPage</name>
    <message>
        <source>全てのﾌｧｲﾙ (*.*)</source>
        <translation>All files (*.*)</translation>
    </message>
    <message>
        <source>ディレクトリ</source>
        <translation>Folders</translation>
    </message>
    <message>
        <source>ﾒｰﾙがDropされるﾌｫﾙﾀﾞ</source>
        <translation>Folder mail is dropped into</translation>
    </message>
    <message>
        <source>ﾒｰﾙを振り分けるﾌｫﾙﾀﾞ</source>
        <translation>Folder mail is sorted into</translation>
    </message>
    <message>
        <source>ﾒｰﾙﾊﾞｯｸｱｯﾌﾟ用ﾌｫﾙﾀﾞ</source>
        <translation>Folder for mail backups</translation>
    </message>
</context>
<context>
    <name>tarnel::FilterPage</name>
    <message>
        <source>[ﾒｰﾙｱﾄﾞﾚｽ]
受信ユーザー
[default]
上のｱﾄﾞﾚｽに該当しないﾒｰﾙの受信ﾕｰｻﾞ名</source>
        <translation>[mail address]
receiving users
[default]
user receiving mail for any other address</translation>
    </message>
    <message>
        <source>フィルタ</source>
        <translation>Filter</translation>
    </message>
    <message>
        <source>宛先を試す</source>
        <translation>Try an address</translation>
    </message>
    <message>
        <source>チェック結果</source>
        <translation>Check results</translation>
    </message>
    <message>
        <source>…（他 %1 件）</source>
        <translation>… (%1 more)</translation>
    </message>
    <message>
        <source>エラー</source>
        <translation>error</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>warning</translation>
    </message>
    <message>
        <source>%1行目: </source>
        <translation>line %1: </translation>
    </message>
    <message>
        <source>(受信者なし)</source>
        <translation>(nobody)</translation>
    </message>
</context>
<context>
    <name>tarnel::MainDialog</name>
    <message>
        <source>ディレクトリ</source>
        <translation>Folders</translation>
    </message>
    <message>
        <source>ユーザ</source>
        <translation>Users</translation>
    </message>
    <message>
        <source>フィルタ</source>
        <translation>Filter</translation>
    </message>
    <message>
        <source>変更を反映するためにはサービスを
再起動してください</source>
        <translation>Restart the service
for the changes to take effect</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>ｷｬﾝｾﾙ</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>%1 を読み込めません（%2）。このファイルは保存しません。</source>
        <translation>Cannot read %1 (%2). This file will not be saved.</translation>
    </message>
    <message>
        <source>次のフォルダがありません。作成しますか？
%1</source>
        <translation>These folders do not exist. Create them?
%1</translation>
    </message>
    <message>
        <source>%1 を作成できません（%2）。</source>
        <translation>Cannot create %1 (%2).</translation>
    </message>
    <message>
        <source>フィルタにエラーがあります。チェック結果を見て直してください。</source>
        <translation>The filter has errors. See the check results and correct them.</translation>
    </message>
    <message>
        <source>%1 は読み込んだ後に他で変更されました。上書きしません。
編集内容はそのままです。キャンセルして開き直してください。</source>
        <translation>%1 was changed elsewhere after it was read. It is not overwritten.
Your edits are kept. Cancel and open the dialog again.</translation>
    </message>
    <message>
        <source>%1 を保存できません（%2）。編集内容はそのままです。</source>
        <translation>Cannot save %1 (%2). Your edits are kept.</translation>
    </message>
    <message>
        <source>プログラムフォルダをロックできません: %1</source>
        <translation>Cannot lock the program folder: %1</translation>
    </message>
</context>
<context>
    <name>tarnel::UsersPage</name>
    <message>
        <source>追加</source>
        <translation>Add</translation>
    </message>
    <message>
        <source>削除</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>パスワードのリセット</source>
        <translation>Reset password</translation>
    </message>
    <message>
        <source>ユーザ</source>
        <translation>Users</translation>
    </message>
    <message>
        <source>ユーザ一覧</source>
        <translation>User list</translation>
    </message>
    <message>
        <source>%1を削除します。</source>
        <translation>Delete %1.</translation>
    </message>
</context>
</TS>
